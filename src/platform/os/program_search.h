// The program search: where a program named by a child's start is looked for,
// and how the child walks those places. The places are worked out before the
// fork (reading PATH and the working directory allocates); the walk runs in
// the forked child and is async-signal-safe.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace velmar::platform::os {

// The shell's PATH without its empty and relative entries, which name the
// working directory or a folder in it, wherever the shell was started from (a
// shared folder, say): "/bin:/usr/bin" when no absolute entry is left (or
// PATH is unset). The one search path of every program the shell starts, and
// of every child's own searches: start_shell_with_clean_search_path puts it
// in place of PATH, and each child gets it as its PATH.
std::string clean_search_path();
// Puts clean_search_path in place of the shell's PATH; at start-up, before
// any other thread runs. Programs that libraries start for the shell (the
// desktop's link handler) are looked for there too.
void start_shell_with_clean_search_path();

// The folder a child starts in when its start names none: the user's home
// folder ($HOME, else the user database's), when it is a folder of the user's
// that no one else can change; else "/".
std::filesystem::path child_working_dir();

// The paths a program is looked for at, in order. One that holds a "/" is
// taken as it is, made absolute against the shell's working directory (the
// child changes its directory before it starts the program). A bare name is
// looked up in clean_search_path. An empty name has none.
std::vector<std::string> program_candidates(const std::string& program);

// Execs the first candidate that can be run, as the system's search does: a
// missing place moves on, a refused one is remembered (EACCES when nothing
// else was found), any other failure stops the search. Returns only on
// failure, with the error number to report. For the forked child.
int exec_first_candidate(const std::vector<std::string>& candidates, char* const* argv,
                         char* const* envp) noexcept;

}  // namespace velmar::platform::os
