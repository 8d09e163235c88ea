// The internal-failure hook: logs the failure and keeps its description in
// "panic.txt" in the current directory, for tasks and for every other thread.
#pragma once

#include <string_view>

namespace launcher {

inline constexpr std::string_view kPanicFileName = "panic.txt";

// Logs "ПАНИКА ПОТОКА: {description}" and replaces "panic.txt" with the
// description; a failed write is ignored. Safe to call from several threads.
void report_panic(std::string_view description) noexcept;
// Makes report_panic the hook for tasks (set_panic_hook) and for failures
// outside them (std::set_terminate: the report, then abort, no default text).
void install_panic_hook();

}  // namespace launcher
