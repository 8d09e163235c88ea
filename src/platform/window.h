// The launcher's one top-level window: borderless, fixed size, transparent,
// created hidden; shown, minimised and moved on the launcher's request.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/event_loop.h"
#include "platform/window_geometry.h"

namespace launcher::platform {

struct Rgba {
  uint8_t red = 0;
  uint8_t green = 0;
  uint8_t blue = 0;
  uint8_t alpha = 255;
};

// An 8-bit RGBA picture, rows top to bottom, 4 bytes per pixel.
struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;
};

// `encoded` (PNG, JPEG, ...) decoded and scaled to exactly width × height with
// a linear filter; none when it does not decode.
[[nodiscard]] std::optional<RgbaImage> decode_scaled_rgba(std::string_view encoded, uint32_t width,
                                                          uint32_t height);

struct WindowOptions {
  std::string title;
  // Inner size in logical pixels; the window cannot be resized.
  uint32_t width = 0;
  uint32_t height = 0;
  // Shown wherever the content leaves the transparent window uncovered.
  Rgba background;
  std::optional<RgbaImage> icon;
};

class Window {
 public:
  // A hidden window without frame or title bar. Fails with a sentence when
  // the system refuses it.
  [[nodiscard]] static std::expected<std::unique_ptr<Window>, std::string> create(EventLoop& loop,
                                                                                 const WindowOptions& options);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Shows the window and gives it the focus.
  void show();
  void minimize();
  // Starts a move of the window by the window manager, following the mouse
  // from the pointer's current position while its primary button is held.
  // Does nothing when that button is not held at the time of the call.
  void start_drag();
  // Called when the system asks the window to close (its close command, from
  // the keyboard or the task bar); the window stays until the process ends.
  void on_close_request(std::function<void()> handler);

  [[nodiscard]] WindowGeometry& geometry();

  struct Native;
  [[nodiscard]] Native& native() { return *native_; }

 private:
  explicit Window(std::unique_ptr<Native> native);
  std::unique_ptr<Native> native_;
};

}  // namespace launcher::platform
