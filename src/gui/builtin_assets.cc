/*
 * Returns views of the embedded page document and pictures, whose bytes are extern constants
 * linked in from another translation unit.
 */
#include "gui/builtin_assets.h"

namespace launcher::embedded {
extern const std::string_view background_jpg;
extern const std::string_view logo_png;
extern const std::string_view user_index_html;
}  // namespace launcher::embedded

namespace launcher {

std::string_view builtin_background_jpeg() { return embedded::background_jpg; }
std::string_view builtin_logo_png() { return embedded::logo_png; }
std::string_view builtin_page_html() { return embedded::user_index_html; }

}  // namespace launcher
