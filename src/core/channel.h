// Multi-producer, single-consumer channels. Senders are cheap to copy; the
// channel closes for the receiver once every sender is gone, and for senders
// once the receiver is gone. A bounded channel makes senders wait for room.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

namespace launcher {

enum class RecvError {
  Empty,         // nothing queued right now (try_receive) or the wait ran out
  Disconnected,  // nothing queued and every sender is gone
  Stopped,       // the waiting task was asked to stop
};

namespace detail {

template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable_any readable;
  std::condition_variable_any writable;
  std::deque<T> queue;
  std::size_t capacity = 0;  // 0: unbounded
  std::size_t senders = 0;
  bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) { attach(); }
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { detach(); }

  // Queues `value`; false when the receiver is gone (the value is dropped).
  // On a bounded channel waits for room, and gives up when `stop` is requested.
  bool send(T value, std::stop_token stop = {}) const {
    if (!state_) return false;
    std::unique_lock lock(state_->mutex);
    if (state_->capacity != 0) {
      state_->writable.wait(lock, stop, [&] {
        return !state_->receiver_alive || state_->queue.size() < state_->capacity;
      });
      if (stop.stop_requested()) return false;
    }
    if (!state_->receiver_alive) return false;
    state_->queue.push_back(std::move(value));
    lock.unlock();
    state_->readable.notify_one();
    return true;
  }

  [[nodiscard]] bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      --state_->senders;
    }
    state_->readable.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Takes the oldest message without waiting. An empty receiver (default
  // made, moved from or closed) reports Disconnected.
  [[nodiscard]] std::expected<T, RecvError> try_receive() {
    if (!state_) return std::unexpected(RecvError::Disconnected);
    std::lock_guard lock(state_->mutex);
    return take_locked();
  }

  // Moves up to `max` queued messages to the end of `out` under one lock,
  // without waiting; gives the number moved.
  std::size_t try_receive_many(std::vector<T>& out, std::size_t max) {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    const std::size_t count = std::min(max, state_->queue.size());
    out.reserve(out.size() + count);
    for (std::size_t i = 0; i < count; ++i) {
      out.push_back(std::move(state_->queue.front()));
      state_->queue.pop_front();
    }
    if (count != 0 && state_->capacity != 0) state_->writable.notify_all();
    return count;
  }

  // Waits for the next message until `stop` is requested or every sender is gone.
  [[nodiscard]] std::expected<T, RecvError> receive(std::stop_token stop = {}) {
    if (!state_) return std::unexpected(RecvError::Disconnected);
    std::unique_lock lock(state_->mutex);
    state_->readable.wait(lock, stop, [&] { return !state_->queue.empty() || state_->senders == 0; });
    if (state_->queue.empty() && stop.stop_requested()) return std::unexpected(RecvError::Stopped);
    return take_locked();
  }

  // As receive(), but gives up with RecvError::Empty after `timeout`.
  template <class Rep, class Period>
  [[nodiscard]] std::expected<T, RecvError> receive_for(std::chrono::duration<Rep, Period> timeout,
                                                        std::stop_token stop = {}) {
    if (!state_) return std::unexpected(RecvError::Disconnected);
    std::unique_lock lock(state_->mutex);
    state_->readable.wait_for(lock, stop, timeout,
                              [&] { return !state_->queue.empty() || state_->senders == 0; });
    if (state_->queue.empty() && stop.stop_requested()) return std::unexpected(RecvError::Stopped);
    return take_locked();
  }

  // Drops the receiving end: later sends fail, waiting senders wake up.
  void close() {
    if (!state_) return;
    // Undelivered messages are destroyed outside the lock: one that holds a
    // sender of this same channel would otherwise deadlock in its destructor.
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
    }
    state_->writable.notify_all();
    state_.reset();
  }

 private:
  std::expected<T, RecvError> take_locked() {
    if (state_->queue.empty()) {
      return std::unexpected(state_->senders == 0 ? RecvError::Disconnected : RecvError::Empty);
    }
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    if (state_->capacity != 0) state_->writable.notify_one();
    return value;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// capacity 0 makes an unbounded channel.
template <class T>
[[nodiscard]] std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity = 0) {
  auto state = std::make_shared<detail::ChannelState<T>>();
  state->capacity = capacity;
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace launcher
