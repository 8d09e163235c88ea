// The event loop on GTK's main loop: posted codes wait in a queue that one
// idle source at a time drains on the main thread.
#include <gtk/gtk.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <mutex>

#include "platform/event_loop.h"

namespace launcher::platform {

// Shared through shared_ptr by the loop, every proxy and each pending idle source. The mutex
// guards queue, drain_scheduled and alive; handler and quitting belong to the main thread.
struct EventLoopProxy::State {
  std::mutex mutex;
  std::deque<uint8_t> queue;
  // Keeps at most one idle source pending. drain clears it under the lock, so a post after the
  // swap attaches a fresh source.
  bool drain_scheduled = false;
  bool alive = true;
  GMainContext* context = nullptr;
  // Set while run() runs; touched on the main thread only.
  const std::function<void(uint8_t)>* handler = nullptr;
  // Set by quit so that the rest of a batch already taken by drain is dropped.
  bool quitting = false;
};

namespace {

using StatePtr = std::shared_ptr<EventLoopProxy::State>;

gboolean drain(gpointer data) {
  // data is a heap StatePtr owned by the source, which keeps the state alive even after the
  // EventLoop is destroyed.
  auto& state = **static_cast<StatePtr*>(data);
  std::deque<uint8_t> codes;
  {
    std::lock_guard lock(state.mutex);
    // The queue is swapped out under the lock and the handler runs without it. A post from inside
    // the handler does not deadlock; it queues behind a new source.
    codes.swap(state.queue);
    state.drain_scheduled = false;
  }
  for (const uint8_t code : codes) {
    // Codes left after quit, or once run has returned, are discarded, not put back.
    if (state.handler == nullptr || state.quitting) break;
    (*state.handler)(code);
  }
  // One-shot source: GLib then destroys it and calls release.
  return G_SOURCE_REMOVE;
}

void release(gpointer data) { delete static_cast<StatePtr*>(data); }

constexpr const char* kNoDisplayText = "Не удалось открыть окно: дисплей не задан (нет DISPLAY и WAYLAND_DISPLAY)";

// On Linux the main thread's thread id equals the process id.
bool on_main_thread() { return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid(); }

}  // namespace

bool EventLoopProxy::post(uint8_t code) const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  if (!state_->alive) return false;
  state_->queue.push_back(code);
  if (!state_->drain_scheduled) {
    state_->drain_scheduled = true;
    // An idle source, not g_main_context_invoke: that would run the handler
    // at once when posting from the main thread, inside the poster's call.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    // Each source gets its own StatePtr copy, which release deletes when the source is destroyed.
    g_source_set_callback(source, drain, new StatePtr(state_), release);
    g_source_attach(source, state_->context);
    g_source_unref(source);
  }
  return true;
}

EventLoop::EventLoop() : state_(std::make_shared<EventLoopProxy::State>()) {}

EventLoop::~EventLoop() {
  std::lock_guard lock(state_->mutex);
  state_->alive = false;
  state_->handler = nullptr;
}

std::expected<std::unique_ptr<EventLoop>, std::string> EventLoop::create() {
  if (!on_main_thread()) {
    return std::unexpected(std::string("Цикл событий окна можно создать только в главном потоке"));
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // An empty variable counts as unset.
    const bool named = (display != nullptr && display[0] != '\0') || (wayland != nullptr && wayland[0] != '\0');
    if (!named) return std::unexpected(std::string(kNoDisplayText));
    std::string text = "Не удалось открыть окно: нет доступа к дисплею ";
    // DISPLAY is named when both variables are set.
    text += display != nullptr && display[0] != '\0' ? display : wayland;
    return std::unexpected(std::move(text));
  }
  std::unique_ptr<EventLoop> loop(new EventLoop());
  loop->state_->context = g_main_context_default();
  return loop;
}

EventLoopProxy EventLoop::proxy() const { return EventLoopProxy(state_); }

int EventLoop::run(const std::function<void(uint8_t code)>& on_code) {
  // Points at the caller's function, which is valid only while run runs; hence the reset after
  // gtk_main.
  state_->handler = &on_code;
  state_->quitting = false;
  gtk_main();
  {
    std::lock_guard lock(state_->mutex);
    state_->alive = false;
    state_->queue.clear();
  }
  state_->handler = nullptr;
  return exit_code_;
}

void EventLoop::quit(int exit_code) {
  exit_code_ = exit_code;
  // A repeated quit still updates the exit code but calls gtk_main_quit only once.
  if (state_->quitting) return;
  state_->quitting = true;
  gtk_main_quit();
}

}  // namespace launcher::platform
