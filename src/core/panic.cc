#include "core/panic.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <mutex>
#include <source_location>
#include <string>

#include "core/file_io.h"
#include "core/log.h"
#include "core/runtime.h"

namespace launcher {
namespace {

// Failures on several threads at once each replace the file whole, one after
// the other.
constinit std::mutex g_panic_file_mutex;

[[noreturn]] void report_and_abort() {
  std::string message = "std::terminate called without an active exception";
  if (std::exception_ptr error = std::current_exception()) {
    const std::string what = detail::describe_exception(error);
    message = what.empty() ? "uncaught exception" : "uncaught exception: " + what;
  }
  report_panic(describe_internal_failure(std::source_location::current(), message));
  std::abort();
}

}  // namespace

void write_failure_file(std::string_view name, std::string_view text) noexcept {
  try {
    (void)write_file_atomically(std::filesystem::path(std::string(name)), text);
  } catch (...) {
    // Nothing is left to tell about a failure to tell of one.
  }
}

void report_panic(std::string_view description) noexcept {
  try {
    log::error(log::kLauncher, "ПАНИКА ПОТОКА: {}", description);
    std::lock_guard lock(g_panic_file_mutex);
    write_failure_file(kPanicFileName, description);
  } catch (...) {
    // Reporting must never fail the failing thread a second time.
  }
}

void install_panic_hook() {
  set_panic_hook(&report_panic);
  std::set_terminate(&report_and_abort);
}

}  // namespace launcher
