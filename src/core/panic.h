// The internal-failure hook: logs the failure and keeps its description in
// "panic.txt" in the current directory, for tasks and for every other thread;
// and the writer of that file and of "fatal_error.txt".
#pragma once

#include <string_view>

namespace launcher {

inline constexpr std::string_view kPanicFileName = "panic.txt";

// Replaces the file `name` in the current directory with `text`. The text is
// written under a fresh name and renamed over `name`, so a link found there
// is itself replaced by the file and whatever it points to stays as it was.
// A failed write is ignored.
void write_failure_file(std::string_view name, std::string_view text) noexcept;

// Logs "ПАНИКА ПОТОКА: {description}" and replaces "panic.txt" with the
// description; a failed write is ignored. Safe to call from several threads.
void report_panic(std::string_view description) noexcept;
// Makes report_panic the hook for tasks (set_panic_hook) and for failures
// outside them (std::set_terminate: the report, then abort, no default text).
void install_panic_hook();

}  // namespace launcher
