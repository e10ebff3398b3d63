// The program search: where a program named by a child's start is looked for,
// and how the child walks those places. The places are worked out before the
// fork (reading PATH and the working directory allocates); the walk runs in
// the forked child and is async-signal-safe.
#pragma once

#include <string>
#include <vector>

namespace velmar::platform::os {

// The paths a program is looked for at, in order. One that holds a "/" is
// taken as it is, made absolute against the shell's working directory (the
// child changes its directory before it starts the program). A bare name is
// looked up in the absolute entries of the shell's PATH (else
// "/bin:/usr/bin"); empty and relative entries are passed over. An empty name
// has none.
std::vector<std::string> program_candidates(const std::string& program);

// Execs the first candidate that can be run, as the system's search does: a
// missing place moves on, a refused one is remembered (EACCES when nothing
// else was found), any other failure stops the search. Returns only on
// failure, with the error number to report. For the forked child.
int exec_first_candidate(const std::vector<std::string>& candidates, char* const* argv,
                         char* const* envp) noexcept;

}  // namespace velmar::platform::os
