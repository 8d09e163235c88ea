// Stand-in until the position store is merged: the window stays where the
// system puts it and nothing is saved.
#include "gui/window_position.h"

namespace launcher {

void restore_window_position(platform::WindowGeometry& /*window*/) {}

std::expected<void, std::string> save_window_state(const platform::WindowGeometry& /*window*/) { return {}; }

}  // namespace launcher
