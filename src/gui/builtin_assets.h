// What the program carries for its window: the page document and the
// pictures made by assets/make_images.sh (the background; the logo, which is
// also the window icon's source).
#pragma once

#include <string_view>

namespace launcher {

// A baseline JPEG.
[[nodiscard]] std::string_view builtin_background_jpeg();
// A 129 × 112 8-bit RGBA PNG.
[[nodiscard]] std::string_view builtin_logo_png();
// The page document (markup, style sheet and script; fonts and icons inlined).
[[nodiscard]] std::string_view builtin_page_html();

}  // namespace launcher
