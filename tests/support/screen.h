// The screen of the window tests: screenshots kept as artefacts, and the
// launcher page's buttons as a player finds them there, by their colours:
// the blue "Update game" and the orange "Play" in the lower part of the
// window, the orange primary button of a message dialog above it (their
// places follow the page's layout and texts).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "support/wait.h"
#include "support/x11_window.h"

namespace launcher::testing {

// Saves the whole screen as NAME.png in $LAUNCHER_TEST_ARTEFACTS (when set).
void keep_screenshot(const std::string& name);

struct WindowPoint {
  int x = 0;
  int y = 0;
};

enum class PageButton { UpdateGame, Play, DialogPrimary };

// The button's box relative to `window` (its place on the screen), from a
// screenshot taken now: the largest patch of the button's colour where the
// button sits; none when it is not to be seen.
[[nodiscard]] std::optional<XRect> find_page_button_box(PageButton button, const XRect& window);
// The centre of that box.
[[nodiscard]] std::optional<WindowPoint> find_page_button(PageButton button, const XRect& window);
// The same, looked for again until the button is to be seen (a busy machine
// paints the page late); none once `limit` has passed, which only a hang
// reaches.
[[nodiscard]] std::optional<XRect> wait_for_page_button_box(PageButton button, const XRect& window,
                                                           std::chrono::milliseconds limit = kHangLimit);
[[nodiscard]] std::optional<WindowPoint> wait_for_page_button(PageButton button, const XRect& window,
                                                              std::chrono::milliseconds limit = kHangLimit);
// A left click with xdotool at `at` in the window.
[[nodiscard]] bool click_in_window(unsigned long window, WindowPoint at);

}  // namespace launcher::testing
