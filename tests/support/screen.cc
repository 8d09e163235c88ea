#include "support/screen.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace launcher::testing {
namespace {

bool looks_like(PageButton button, const guchar* pixel) {
  const int r = pixel[0];
  const int g = pixel[1];
  const int b = pixel[2];
  if (button == PageButton::UpdateGame) return b >= 150 && b - r >= 110 && g >= 80 && g <= 170;
  return r >= 200 && g >= 110 && g <= 200 && b <= 100;
}

}  // namespace

void keep_screenshot(const std::string& name) {
  namespace fs = std::filesystem;
  const char* dir = std::getenv("LAUNCHER_TEST_ARTEFACTS");
  if (dir == nullptr) return;
  std::error_code error;
  fs::create_directories(dir, error);
  (void)std::system(("import -window root '" + (fs::path(dir) / (name + ".png")).string() + "'").c_str());
}

std::optional<WindowPoint> find_page_button(PageButton button, const XRect& window) {
  namespace fs = std::filesystem;
  const fs::path shot = fs::temp_directory_path() / ("launcher-buttons-" + std::to_string(::getpid()) + ".png");
  if (std::system(("import -window root '" + shot.string() + "'").c_str()) != 0) return std::nullopt;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(shot.c_str(), nullptr);
  std::error_code error;
  fs::remove(shot, error);
  if (pixbuf == nullptr) return std::nullopt;
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  int left = INT_MAX;
  int right = -1;
  int top = INT_MAX;
  int bottom = -1;
  const int width = std::min(window.x + window.width, gdk_pixbuf_get_width(pixbuf));
  const int height = std::min(window.y + window.height, gdk_pixbuf_get_height(pixbuf));
  // The buttons sit in the bottom third.
  for (int y = std::max(window.y + window.height * 2 / 3, 0); y < height; ++y) {
    for (int x = std::max(window.x, 0); x < width; ++x) {
      if (!looks_like(button, pixels + y * stride + x * channels)) continue;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  }
  g_object_unref(pixbuf);
  if (right - left < 20 || bottom - top < 10) return std::nullopt;
  return WindowPoint{(left + right) / 2 - window.x, (top + bottom) / 2 - window.y};
}

bool click_in_window(unsigned long window, WindowPoint at) {
  const std::string command = "xdotool mousemove --window " + std::to_string(window) + " " + std::to_string(at.x) +
                              " " + std::to_string(at.y) + " click 1";
  return std::system(command.c_str()) == 0;
}

}  // namespace launcher::testing
