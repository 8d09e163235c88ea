// The screen of the window tests: screenshots kept as artefacts, and the
// launcher page's buttons as a player finds them there, by their colours:
// the blue "Update game" and the orange "Play" in the lower part of the
// window, the orange primary button of a message dialog above it (their
// places follow the page's layout and texts); and the text shown in a part
// of the window, read as a player reads it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/wait.h"
#include "support/x11_window.h"

namespace launcher::testing {

// Saves the whole screen as NAME.png in $LAUNCHER_TEST_ARTEFACTS (when set).
void keep_screenshot(const std::string& name);

struct Rgb {
  int r = 0;
  int g = 0;
  int b = 0;
};

// The whole screen as it is now.
class Screenshot {
 public:
  // None when the screen could not be read.
  [[nodiscard]] static std::optional<Screenshot> take();
  [[nodiscard]] int width() const { return width_; }
  [[nodiscard]] int height() const { return height_; }
  // The pixel at (x, y) of the screen; black outside it.
  [[nodiscard]] Rgb at(int x, int y) const;

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<unsigned char> rgb_;
};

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
// The text that OCR (tesseract) reads in `area` of `window` on a
// screenshot taken now; none when there is no screenshot or no reader. The
// page's light text on its dark ground is turned dark on light and enlarged
// first, as the reader wants it.
[[nodiscard]] std::optional<std::string> read_text_in_window(const XRect& window, const XRect& area);
// A left click with xdotool at `at` in the window.
[[nodiscard]] bool click_in_window(unsigned long window, WindowPoint at);

}  // namespace launcher::testing
