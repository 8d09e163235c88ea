// Looks at the launcher's window from outside, the way a window manager
// would: through the X server (the test's Xvfb).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace launcher::testing {

struct XRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const XRect&) const = default;
};
// For test failures: "WxH+X+Y".
std::ostream& operator<<(std::ostream& out, const XRect& rect);

class XServer {
 public:
  // Connects to $DISPLAY; connected() tells whether it worked.
  XServer();
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  [[nodiscard]] bool connected() const { return display_ != nullptr; }

  // The top-level window titled `title`, mapped or not.
  [[nodiscard]] std::optional<unsigned long> find_window(const std::string& title);
  // The same among the windows of process `pid` (_NET_WM_PID), for two
  // programs whose windows share a title.
  [[nodiscard]] std::optional<unsigned long> find_window(const std::string& title, long pid);
  // Waits for find_window; the limit trips only on a hang.
  [[nodiscard]] std::optional<unsigned long> wait_for_window(const std::string& title,
                                                             std::chrono::milliseconds limit = std::chrono::seconds(60));
  [[nodiscard]] std::optional<unsigned long> wait_for_window(
      const std::string& title, long pid, std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Puts the window above the others, as a click on it does under a window
  // manager.
  void raise(unsigned long window);
  [[nodiscard]] bool is_viewable(unsigned long window);
  // Position on the screen and size.
  [[nodiscard]] XRect rect(unsigned long window);
  // The place of the top-level window shown now that no window manager
  // handles (override-redirect, as a tooltip or a menu is) and that is not
  // `beside`; none when there is no such window.
  [[nodiscard]] std::optional<XRect> popup_rect(unsigned long beside);
  // Width and height of the first picture in _NET_WM_ICON.
  [[nodiscard]] std::optional<std::pair<int, int>> icon_size(unsigned long window);
  // Whether _MOTIF_WM_HINTS asks the window manager for no decorations.
  [[nodiscard]] bool asks_for_no_decorations(unsigned long window);
  // Minimum and maximum size from WM_NORMAL_HINTS (equal: not resizable).
  [[nodiscard]] std::optional<std::pair<XRect, XRect>> size_limits(unsigned long window);
  // Sends WM_DELETE_WINDOW, as a window manager does for its close command.
  void request_close(unsigned long window);
  // Waits until a window manager runs on the screen and lists `hint` (an
  // EWMH atom such as "_NET_WM_MOVERESIZE") as supported; the limit trips
  // only on a hang.
  [[nodiscard]] bool wait_for_window_manager(const std::string& hint,
                                             std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  void* display_ = nullptr;
};

}  // namespace launcher::testing
