#include "core/panic.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <mutex>
#include <source_location>
#include <string>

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

void report_panic(std::string_view description) noexcept {
  try {
    log::error(log::kLauncher, "ПАНИКА ПОТОКА: {}", description);
    std::lock_guard lock(g_panic_file_mutex);
    std::ofstream out(std::string(kPanicFileName), std::ios::binary | std::ios::trunc);
    out.write(description.data(), static_cast<std::streamsize>(description.size()));
  } catch (...) {
    // Reporting must never fail the failing thread a second time.
  }
}

void install_panic_hook() {
  set_panic_hook(&report_panic);
  std::set_terminate(&report_and_abort);
}

}  // namespace launcher
