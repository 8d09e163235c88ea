// The launcher's small task runtime: every task runs on its own thread with a
// stop token; abort is cooperative (each wait point looks at the token); an
// exception that leaves a task is an internal failure reported through the
// panic hook, and the task ends without a result.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/channel.h"

namespace launcher {

// Receives the description of an internal failure: "panicked at FILE:LINE:COL"
// and, when the failure has a message, ":\n" and the message.
using PanicHook = void (*)(std::string_view description);
void set_panic_hook(PanicHook hook);
// The description of an internal failure at `where`, in the form above.
[[nodiscard]] std::string describe_internal_failure(const std::source_location& where, std::string_view message);
void report_internal_failure(const std::source_location& where, std::string_view message);

namespace this_task {
// The stop token of the task running on this thread; a token that never stops
// on threads that are not tasks.
[[nodiscard]] std::stop_token stop_token();
[[nodiscard]] bool stop_requested();
// Sleeps for `duration` or until the task is asked to stop; false when stopped.
bool sleep_for(std::chrono::milliseconds duration);
}  // namespace this_task

namespace detail {
void set_current_stop_token(std::stop_token token);
std::string describe_exception(std::exception_ptr error);

// Runs `fn` as a task body: installs the token, turns an escaping exception
// into a panic report. Returns the value, or nothing when the task panicked.
template <class F, class R = std::invoke_result_t<F>>
std::optional<R> run_task_body(F& fn, std::stop_token token, const std::source_location& where) {
  set_current_stop_token(std::move(token));
  try {
    return std::optional<R>(fn());
  } catch (...) {
    report_internal_failure(where, describe_exception(std::current_exception()));
    return std::nullopt;
  }
}
}  // namespace detail

enum class TaskFailure { Panicked };

template <class R>
using TaskOutcome = std::expected<R, TaskFailure>;

namespace detail {
// Asks one task to stop when another is asked to.
using StopLink = std::stop_callback<std::function<void()>>;

template <class R>
struct TaskState {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<TaskOutcome<R>> outcome;
};
}  // namespace detail

// The handle of one spawned task. Dropping a handle aborts the task and waits
// for it, unless it was detached.
template <class R>
class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(std::shared_ptr<detail::TaskState<R>> state, std::jthread thread)
      : state_(std::move(state)), thread_(std::move(thread)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&& other) noexcept {
    if (this != &other) {
      finish();
      link_.reset();
      state_ = std::move(other.state_);
      thread_ = std::move(other.thread_);
      link_ = std::move(other.link_);
    }
    return *this;
  }
  ~JoinHandle() { finish(); }

  // Asks the task to stop at its next wait point.
  void abort() {
    if (thread_.joinable()) thread_.request_stop();
  }
  // Waits until the task has finished; true when it did within `timeout`.
  bool wait_for(std::chrono::milliseconds timeout) {
    if (!state_) return true;  // empty or detached: nothing to wait for
    std::unique_lock lock(state_->mutex);
    return state_->done.wait_for(lock, timeout, [&] { return state_->outcome.has_value(); });
  }
  [[nodiscard]] bool is_finished() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->outcome.has_value();
  }
  // Waits for the task and takes its outcome.
  TaskOutcome<R> join() {
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(state_->mutex);
    return std::move(*state_->outcome);
  }
  // Lets the task run on by itself; the handle becomes empty (and the task
  // no longer stops with the one it was linked to).
  void detach() {
    link_.reset();
    if (thread_.joinable()) thread_.detach();
    state_.reset();
  }
  // From now on the task is asked to stop when `parent` is (at once when it
  // already is), for as long as this handle holds it.
  void stop_with(const std::stop_token& parent) {
    if (!thread_.joinable() || !parent.stop_possible()) return;
    link_ = std::make_unique<detail::StopLink>(parent, [source = thread_.get_stop_source()]() mutable {
      source.request_stop();
    });
  }

 private:
  void finish() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }

  std::shared_ptr<detail::TaskState<R>> state_;
  std::jthread thread_;
  std::unique_ptr<detail::StopLink> link_;
};

// Starts `fn` (no arguments, returns a value) as a task of its own.
template <class F>
[[nodiscard]] auto spawn(F&& fn, std::source_location where = std::source_location::current()) {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  static_assert(!std::is_void_v<R>, "tasks return a value; use std::monostate for none");
  auto task_state = std::make_shared<detail::TaskState<R>>();
  std::jthread thread([state = task_state, body = std::forward<F>(fn), where](std::stop_token token) mutable {
    auto result = detail::run_task_body(body, std::move(token), where);
    std::lock_guard lock(state->mutex);
    if (result) {
      state->outcome.emplace(std::move(*result));
    } else {
      state->outcome.emplace(std::unexpected(TaskFailure::Panicked));
    }
    state->done.notify_all();
  });
  return JoinHandle<R>(std::move(task_state), std::move(thread));
}

// Starts `fn` as a task that is also asked to stop when the calling task is:
// the helpers of a task (its download or hashing workers) end at their next
// wait point when that task is aborted, not only when it drops them.
template <class F>
[[nodiscard]] auto spawn_child(F&& fn, std::source_location where = std::source_location::current()) {
  auto handle = spawn(std::forward<F>(fn), where);
  handle.stop_with(this_task::stop_token());
  return handle;
}

// A group of tasks of one result type: the owner takes them as they finish.
// Dropping the set aborts and waits for the tasks still running.
template <class R>
class TaskSet {
 public:
  TaskSet() { std::tie(results_tx_, results_rx_) = make_channel<Finished>(); }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { abort_all(); threads_.clear(); }

  template <class F>
  void spawn(F&& fn, std::source_location where = std::source_location::current()) {
    const uint64_t id = next_id_++;
    threads_.emplace(id, std::jthread([tx = results_tx_, body = std::forward<F>(fn), where, id](std::stop_token token) mutable {
      auto result = detail::run_task_body(body, std::move(token), where);
      TaskOutcome<R> outcome = result ? TaskOutcome<R>(std::move(*result)) : std::unexpected(TaskFailure::Panicked);
      tx.send(Finished{id, std::move(outcome)});
    }));
  }

  [[nodiscard]] std::size_t size() const { return threads_.size(); }
  [[nodiscard]] bool empty() const { return threads_.empty(); }

  // The next task to finish, waiting at most `timeout`; none when no task
  // finished in time or the set is empty.
  std::optional<TaskOutcome<R>> next_for(std::chrono::milliseconds timeout) {
    if (threads_.empty()) return std::nullopt;
    auto finished = results_rx_.receive_for(timeout);
    if (!finished) return std::nullopt;
    auto it = threads_.find(finished->id);
    if (it != threads_.end()) {
      it->second.join();
      threads_.erase(it);
    }
    return std::move(finished->outcome);
  }

  void abort_all() {
    for (auto& [id, thread] : threads_) thread.request_stop();
  }

 private:
  struct Finished {
    uint64_t id;
    TaskOutcome<R> outcome;
  };

  Sender<Finished> results_tx_;
  Receiver<Finished> results_rx_;
  std::map<uint64_t, std::jthread> threads_;
  uint64_t next_id_ = 0;
};

// A wake-up that one side fires and a task waits for, with a time limit. A
// notification given while nobody waits is kept for the next wait.
class Notify {
 public:
  void notify();
  // Waits for a notification or `timeout`; true when notified. Ends early
  // (false) when the calling task is asked to stop.
  bool wait_for(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  bool pending_ = false;
};

// Owns the long-running background tasks that start-up spawns and does not
// await; shutdown() asks them all to stop and waits for them.
class Runtime {
 public:
  Runtime() = default;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime() { shutdown(); }

  template <class F>
  void spawn_background(F&& fn, std::source_location where = std::source_location::current()) {
    auto handle = launcher::spawn(
        [body = std::forward<F>(fn)]() mutable {
          body();
          return 0;
        },
        where);
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(handle));
  }

  void shutdown() {
    std::vector<JoinHandle<int>> tasks;
    {
      std::lock_guard lock(mutex_);
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) task.abort();
    tasks.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<JoinHandle<int>> tasks_;
};

}  // namespace launcher
