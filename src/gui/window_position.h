// Where the launcher's window reopens: the top-left corner of its outer
// rectangle, in physical screen pixels, kept in "launcher_window_state.toml"
// and used again only while a monitor still shows it well enough.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/window_geometry.h"

namespace launcher {

inline constexpr std::string_view kWindowStateFileName = "launcher_window_state.toml";

struct LauncherWindowState {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const LauncherWindowState&) const = default;
};

// "DovrikLauncher/launcher_window_state.toml" under APPDATA when it is set
// (even empty), else under LOCALAPPDATA, else under the platform's own
// per-user folder; the bare file name in the current directory when there is
// none of these.
[[nodiscard]] std::filesystem::path resolve_window_state_path();

// Both keys required, each an integer in the signed 32-bit range; other keys
// ignored.
[[nodiscard]] std::expected<LauncherWindowState, std::string> parse_window_state(std::string_view text);
// "x = {x}\ny = {y}\n".
[[nodiscard]] std::string window_state_text(const LauncherWindowState& state);

// Whether a window of outer size w × h at (x, y) shows more than 80 pixels
// inside each edge of `monitor`, in signed 32-bit arithmetic whose sums wrap.
[[nodiscard]] bool is_visible_on_monitor(int32_t x, int32_t y, int32_t w, int32_t h,
                                         const platform::ScreenRect& monitor);

// Puts the window at the saved place when a monitor shows it there, else
// centres it on its nearest monitor. Nothing is logged. Where the system does
// not let a client place its window, nothing is done.
void restore_window_position(platform::WindowGeometry& window);

// Writes the window's outer top-left corner to resolve_window_state_path(),
// creating its folder. Where the system does not let a client place its
// window, nothing is written (and that is success).
[[nodiscard]] std::expected<void, std::string> save_window_state(const platform::WindowGeometry& window);

}  // namespace launcher
