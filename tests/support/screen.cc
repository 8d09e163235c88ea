/*
 * Captures the X screen and finds the launcher page's buttons in it by colour, and runs
 * ImageMagick, tesseract and xdotool through the shell to save the screen, read text and click.
 * Screenshot::take copies the root window into an RGB array. find_page_button_box thresholds one
 * band of the window with looks_like, flood-fills the matching pixels and keeps the largest patch;
 * the other find and wait functions reduce that box to its centre or retry it. Windows are passed
 * in by their place on the screen, and boxes and points come back relative to the window.
 */
#include "support/screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace launcher::testing {
namespace {

// Fixed thresholds per channel: (40, 120, 200) counts as UpdateGame's blue, since b is 200 and b -
// r is 160; (240, 150, 40) counts as the orange of the other two buttons.
bool looks_like(PageButton button, Rgb pixel) {
  const int r = pixel.r;
  const int g = pixel.g;
  const int b = pixel.b;
  if (button == PageButton::UpdateGame) return b >= 150 && b - r >= 110 && g >= 80 && g <= 170;
  // "Play" and a dialog's primary button share the page's orange.
  return r >= 200 && g >= 110 && g <= 200 && b <= 100;
}

}  // namespace

void keep_screenshot(const std::string& name) {
  namespace fs = std::filesystem;
  // Without the variable nothing is saved; the capture's exit status is ignored, so a failed
  // capture only leaves no file.
  const char* dir = std::getenv("LAUNCHER_TEST_ARTEFACTS");
  if (dir == nullptr) return;
  std::error_code error;
  fs::create_directories(dir, error);
  (void)std::system(("import -window root '" + (fs::path(dir) / (name + ".png")).string() + "'").c_str());
}

std::optional<std::string> read_text_in_window(const XRect& window, const XRect& area) {
  namespace fs = std::filesystem;
  // The pid keeps the temporary names apart between test processes that run at once.
  const std::string stem = "launcher-text-" + std::to_string(::getpid());
  const fs::path shot = fs::temp_directory_path() / (stem + ".png");
  const fs::path text = fs::temp_directory_path() / (stem + ".txt");
  // ImageMagick crop geometry WIDTHxHEIGHT+X+Y on the screen: a window at (100, 50) and an area at
  // x 10, y 20, 300 wide and 40 high give "300x40+110+70".
  const std::string crop = std::to_string(area.width) + "x" + std::to_string(area.height) + "+" +
                           std::to_string(window.x + area.x) + "+" + std::to_string(window.y + area.y);
  // tesseract is given the stem and adds ".txt" itself, which is the file read below; the whole
  // chain must exit with 0 for any text to count.
  const std::string command = "import -window root -crop " + crop + " -resize 300% -colorspace gray -negate '" +
                              shot.string() + "' && tesseract '" + shot.string() + "' '" +
                              (fs::temp_directory_path() / stem).string() + "' >/dev/null 2>&1";
  const bool read = std::system(command.c_str()) == 0;
  std::optional<std::string> found;
  if (read) {
    std::ifstream in(text);
    found = std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Both files are removed whether or not reading worked; the error_code form keeps a missing file
  // from throwing.
  std::error_code error;
  fs::remove(shot, error);
  fs::remove(text, error);
  return found;
}

std::optional<Screenshot> Screenshot::take() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return std::nullopt;
  const Window root = DefaultRootWindow(display);
  XWindowAttributes attributes{};
  XImage* image = XGetWindowAttributes(display, root, &attributes) != 0
                      ? XGetImage(display, root, 0, 0, static_cast<unsigned>(attributes.width),
                                  static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap)
                      : nullptr;
  if (image == nullptr) {
    XCloseDisplay(display);
    return std::nullopt;
  }
  // A colour channel of a pixel, from its mask (TrueColor, as Xvfb's 24-bit screen).
  const auto channel = [](unsigned long pixel, unsigned long mask) {
    if (mask == 0) return 0;
    int shift = 0;
    while (((mask >> shift) & 1UL) == 0) ++shift;
    // Scales the channel to 0–255: a 5-bit mask 0xF800 gives shift 11 and top 31, so a full
    // channel of 31 maps to 255; an 8-bit mask maps one to one.
    const unsigned long top = mask >> shift;
    return static_cast<int>(((pixel >> shift) & top) * 255 / top);
  };
  Screenshot out;
  out.width_ = image->width;
  out.height_ = image->height;
  // Three bytes per pixel, row by row; at() reads with the same index.
  out.rgb_.resize(static_cast<std::size_t>(out.width_) * static_cast<std::size_t>(out.height_) * 3);
  for (int y = 0; y < out.height_; ++y) {
    for (int x = 0; x < out.width_; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      unsigned char* to = out.rgb_.data() + (static_cast<std::size_t>(y) * out.width_ + x) * 3;
      to[0] = static_cast<unsigned char>(channel(pixel, image->red_mask));
      to[1] = static_cast<unsigned char>(channel(pixel, image->green_mask));
      to[2] = static_cast<unsigned char>(channel(pixel, image->blue_mask));
    }
  }
  XDestroyImage(image);
  XCloseDisplay(display);
  return out;
}

Rgb Screenshot::at(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return {};
  const unsigned char* pixel = rgb_.data() + (static_cast<std::size_t>(y) * width_ + x) * 3;
  return {pixel[0], pixel[1], pixel[2]};
}

std::optional<XRect> find_page_button_box(PageButton button, const XRect& window) {
  const auto shot = Screenshot::take();
  if (!shot) return std::nullopt;
  // The big buttons sit in the bottom third, a dialog's buttons above it.
  const int lower_third = window.y + window.height * 2 / 3;
  const bool in_dialog = button == PageButton::DialogPrimary;
  // The band is clipped to the screen; a window wholly off screen gives none.
  const int left = std::max(window.x, 0);
  const int right = std::min(window.x + window.width, shot->width());
  const int top = std::max(in_dialog ? window.y : lower_third, 0);
  const int bottom = std::min(in_dialog ? lower_third : window.y + window.height, shot->height());
  if (right <= left || bottom <= top) return std::nullopt;
  const int width = right - left;
  const int height = bottom - top;
  // 1: of the button's colour, not yet in a patch; 0 otherwise.
  std::vector<unsigned char> mask(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      mask[static_cast<std::size_t>(y * width + x)] = looks_like(button, shot->at(left + x, top + y)) ? 1 : 0;
    }
  }

  // The largest patch of touching pixels: other things of a similar colour
  // (a progress bar, an accent line) are smaller and apart from it.
  std::size_t best_size = 0;
  XRect best;
  std::vector<int> stack;
  // Iterative flood fill over the four neighbours: a pixel is cleared when it is pushed, so each
  // pixel goes on the stack at most once.
  for (int start = 0; start < width * height; ++start) {
    if (mask[static_cast<std::size_t>(start)] == 0) continue;
    mask[static_cast<std::size_t>(start)] = 0;
    stack.assign(1, start);
    std::size_t size = 0;
    int min_x = INT_MAX, max_x = -1, min_y = INT_MAX, max_y = -1;
    while (!stack.empty()) {
      const int at = stack.back();
      stack.pop_back();
      ++size;
      const int x = at % width;
      const int y = at / width;
      min_x = std::min(min_x, x);
      max_x = std::max(max_x, x);
      min_y = std::min(min_y, y);
      max_y = std::max(max_y, y);
      const int next[4][2] = {{x - 1, y}, {x + 1, y}, {x, y - 1}, {x, y + 1}};
      for (const auto& [nx, ny] : next) {
        if (nx < 0 || ny < 0 || nx >= width || ny >= height) continue;
        const int index = ny * width + nx;
        if (mask[static_cast<std::size_t>(index)] == 0) continue;
        mask[static_cast<std::size_t>(index)] = 0;
        stack.push_back(index);
      }
    }
    // Only a strictly larger patch replaces the best, so of equal patches the one reached first in
    // row order wins; the box is moved from band to window coordinates.
    if (size > best_size) {
      best_size = size;
      best = {left + min_x - window.x, top + min_y - window.y, max_x - min_x + 1, max_y - min_y + 1};
    }
  }
  // Patches narrower than 20 or lower than 10 pixels are not taken for a button.
  if (best.width < 20 || best.height < 10) return std::nullopt;
  return best;
}

std::optional<WindowPoint> find_page_button(PageButton button, const XRect& window) {
  const auto box = find_page_button_box(button, window);
  if (!box) return std::nullopt;
  // Integer centre: a box at x 10, y 400, 121 wide and 41 high gives (70, 420).
  return WindowPoint{box->x + box->width / 2, box->y + box->height / 2};
}

std::optional<XRect> wait_for_page_button_box(PageButton button, const XRect& window, std::chrono::milliseconds limit) {
  std::optional<XRect> box;
  // box holds what the latest look found, and that is what is returned, whatever wait_until
  // reports.
  wait_until([&] { return (box = find_page_button_box(button, window)).has_value(); }, limit);
  return box;
}

std::optional<WindowPoint> wait_for_page_button(PageButton button, const XRect& window, std::chrono::milliseconds limit) {
  const auto box = wait_for_page_button_box(button, window, limit);
  if (!box) return std::nullopt;
  return WindowPoint{box->x + box->width / 2, box->y + box->height / 2};
}

bool click_in_window(unsigned long window, WindowPoint at) {
  // With --window, xdotool takes the point relative to that window; only a zero exit status counts
  // as a click.
  const std::string command = "xdotool mousemove --window " + std::to_string(window) + " " + std::to_string(at.x) +
                              " " + std::to_string(at.y) + " click 1";
  return std::system(command.c_str()) == 0;
}

}  // namespace launcher::testing
