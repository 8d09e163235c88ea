/*
 * Holds the non-template parts of the task runtime: the panic hook in an atomic, each thread's
 * stop token, exception descriptions and Notify. run_task_body stores the task's token before
 * running its body, so this_task functions and Notify::wait_for called inside a task see that
 * token.
 */
#include "core/runtime.h"

#include <atomic>
#include <exception>

#include <fmt/format.h>

namespace launcher {
namespace {

std::atomic<PanicHook> g_panic_hook{nullptr};
// A default-constructed token has no stop state, so it never stops on threads that are not tasks.
thread_local std::stop_token t_stop_token;

}  // namespace

void set_panic_hook(PanicHook hook) { g_panic_hook.store(hook); }

std::string describe_internal_failure(const std::source_location& where, std::string_view message) {
  std::string description = fmt::format("panicked at {}:{}:{}", where.file_name(), where.line(), where.column());
  // Example: "panicked at a.cc:3:5:\nboom". An empty message adds nothing.
  if (!message.empty()) description += fmt::format(":\n{}", message);
  return description;
}

void report_internal_failure(const std::source_location& where, std::string_view message) {
  // With no hook set, the failure is dropped.
  if (PanicHook hook = g_panic_hook.load()) hook(describe_internal_failure(where, message));
}

namespace this_task {

std::stop_token stop_token() { return t_stop_token; }

bool stop_requested() { return t_stop_token.stop_requested(); }

bool sleep_for(std::chrono::milliseconds duration) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  // The predicate is always false, so the wait ends only on timeout or a stop request. The local
  // mutex exists only to serve the wait.
  cv.wait_for(lock, t_stop_token, duration, [] { return false; });
  return !t_stop_token.stop_requested();
}

}  // namespace this_task

namespace detail {

void set_current_stop_token(std::stop_token token) { t_stop_token = std::move(token); }

std::string describe_exception(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    // A non-std exception gives an empty message.
    return {};
  }
}

}  // namespace detail

void Notify::notify() {
  {
    std::lock_guard lock(mutex_);
    // Setting pending_ under the lock means a waiter cannot miss it between its check and its
    // wait.
    pending_ = true;
  }
  cv_.notify_all();
}

bool Notify::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, this_task::stop_token(), timeout, [&] { return pending_; });
  const bool notified = pending_;
  // This consumes the notification: several notify() calls before one wait count as one.
  pending_ = false;
  return notified;
}

}  // namespace launcher
