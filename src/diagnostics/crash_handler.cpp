/*
 * Turns an internal failure into a "panic" crash report and an event-log line, then passes it on
 * to the hook that was installed earlier. install_crash_handler wraps that earlier hook in a
 * lambda that calls crash_handler. crash_handler captures a backtrace, records the failure through
 * record_panic and only then calls the earlier hook.
 */
#include "diagnostics/crash_handler.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "common/text.h"
#include "diagnostics/crash_reports.h"
#include "diagnostics/event_log.h"
#include "platform/os/fatal_signals.h"

namespace velmar::diagnostics {

std::string panic_message(const PanicInfo& info) {
  return info.message ? *info.message : std::string(kUnknownPanicPayload);
}

std::string panic_location(const PanicInfo& info) {
  return fmt::format("{}:{}:{}", info.file, info.line, info.column);
}

// Ill-formed bytes are replaced before the cut, so truncation counts whole code points and the
// report holds valid text.
std::string cut_backtrace(std::string_view raw) {
  const std::string valid = text::lossy_utf8(raw);
  return std::string(text::truncate_code_points(valid, kBacktraceMaxChars));
}

void record_panic(const PanicInfo& info, std::string_view backtrace) noexcept {
  // Each part on its own: a failure in one must not cost the other.
  std::string message;
  std::string location;
  try {
    message = panic_message(info);
    location = panic_location(info);
  } catch (...) {
  }
  // When building the message or location threw, the report is still written, with those fields
  // left empty.
  try {
    write_crash_report("panic", nlohmann::json{{"backtrace", cut_backtrace(backtrace)},
                                               {"location", location},
                                               {"message", message}});
  } catch (...) {
  }
  try {
    log_shell_event("error", "panic", nlohmann::json{{"location", location}, {"message", message}});
  } catch (...) {
  }
}

void crash_handler(const PanicHook& previous, const PanicInfo& info) {
  std::string backtrace;
  try {
    // If capturing the stack throws, the failure is still recorded, with an empty backtrace.
    backtrace = platform::os::capture_backtrace();
  } catch (...) {
  }
  record_panic(info, backtrace);
  if (previous) previous(info);
}

void install_crash_handler() {
  PanicHook previous = take_panic_hook();
  set_panic_hook(
      [previous = std::move(previous)](const PanicInfo& info) { crash_handler(previous, info); });
  platform::os::install_fatal_handlers();
}

}  // namespace velmar::diagnostics
