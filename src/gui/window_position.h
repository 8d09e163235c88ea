// Where the launcher's window reopens: the top-left corner of its outer
// rectangle, in physical screen pixels, kept in "launcher_window_state.toml".
#pragma once

#include <expected>
#include <string>

#include "platform/window_geometry.h"

namespace launcher {

// Puts the window at the saved place when a monitor shows it there, else
// centres it on its nearest monitor.
void restore_window_position(platform::WindowGeometry& window);

// Writes the window's outer top-left corner to the window-state file.
[[nodiscard]] std::expected<void, std::string> save_window_state(const platform::WindowGeometry& window);

}  // namespace launcher
