// The one error type of platform/os: what the system refused (its error
// number), what the shell was doing when it did, and the text a page or a log
// shows for it. Every fallible operation here returns `Result<T>`.
#pragma once

#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

namespace velmar::platform::os {

class Error {
 public:
  // The system's error number `code` (an errno value) while doing `attempted`
  // (a few words: "open /path", "connect 127.0.0.1:80").
  Error(int code, std::string attempted) : code_(code), attempted_(std::move(attempted)) {}
  // The calling thread's errno, read before anything else can change it.
  static Error last(std::string_view attempted);
  // A failure that is not the system's own (input that names nothing usable):
  // `code` is the nearest error number, `text` what is shown in its place.
  static Error with_text(int code, std::string attempted, std::string text);

  int code() const { return code_; }
  const std::string& attempted() const { return attempted_; }
  // What the page or the log shows: "{message} (os error {n})", or the text
  // given to `with_text`. Never names what was attempted, so a caller adds
  // its own words around it.
  std::string text() const;
  // "{attempted}: {text}", for a developer reading a failed test or a trace.
  std::string describe() const;

 private:
  int code_;
  std::string attempted_;
  std::string text_;
};

template <typename T>
using Result = std::expected<T, Error>;

// `Error(code, ...).text()` for a bare error number.
std::string os_error_text(int code);

// Failed tests print the whole error.
std::ostream& operator<<(std::ostream& out, const Error& error);

}  // namespace velmar::platform::os
