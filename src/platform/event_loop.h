// The window system's event loop on the main thread, woken by one-byte codes
// that any thread may post through a proxy.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace launcher::platform {

class EventLoop;

// Posts wake-up codes to the loop from any thread. Cheap to copy.
class EventLoopProxy {
 public:
  EventLoopProxy() = default;
  // Queues `code` for the loop's handler; false once the loop has ended (or
  // for a proxy of no loop).
  bool post(uint8_t code) const;

  struct State;

 private:
  friend class EventLoop;
  explicit EventLoopProxy(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class EventLoop {
 public:
  // Connects to the display. Fails off the process's main thread and when no
  // display can be opened, with a sentence that says so.
  [[nodiscard]] static std::expected<std::unique_ptr<EventLoop>, std::string> create();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  [[nodiscard]] EventLoopProxy proxy() const;
  // Handles window-system events and calls `on_code` for each posted code, in
  // posting order, until quit(); returns quit's exit code. Posts fail from
  // then on.
  int run(const std::function<void(uint8_t code)>& on_code);
  // Ends run() once the current event has been handled.
  void quit(int exit_code);

 private:
  EventLoop();
  std::shared_ptr<EventLoopProxy::State> state_;
  int exit_code_ = 0;
};

}  // namespace launcher::platform
