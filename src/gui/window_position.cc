/*
 * Saves the window's outer top-left corner to a two-key TOML file and uses it again at the next
 * start. On restore, the file is read and parsed through a fixed record. The saved corner is used
 * only if some monitor shows the window with an 80-pixel margin inside each edge; otherwise the
 * window is centred on its nearest monitor. All coordinate sums and differences wrap on 32 bits,
 * so extreme saved values cannot overflow.
 */
#include "gui/window_position.h"

#include <fmt/format.h>

#include <optional>

#include "core/file_io.h"
#include "core/toml_record.h"
#include "platform/system.h"

namespace launcher {
namespace {

namespace tr = toml_record;

// The per-user folder that the state file sits in, under whichever base folder
// resolve_window_state_path picks.
constexpr std::string_view kFolderName = "DovrikLauncher";
// How much of the window a monitor has to show inside each of its edges.
constexpr int32_t kVisibleMargin = 80;

// Built once on first use; maps the keys "x" and "y" to the two fields, each read with read_i32.
const tr::Record<LauncherWindowState>& window_state_record() {
  static const tr::Record<LauncherWindowState> record{
      "LauncherWindowState",
      {
          tr::field("x", &LauncherWindowState::x, tr::read_i32),
          tr::field("y", &LauncherWindowState::y, tr::read_i32),
      }};
  return record;
}

// Two's-complement arithmetic on 32 bits: sums and differences wrap instead
// of overflowing.
int32_t wrapping_add(int32_t a, int32_t b) {
  // Going through uint32_t makes the addition modular instead of undefined: INT32_MAX + 1 gives
  // INT32_MIN.
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
int32_t wrapping_sub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
// Halves toward zero, like the signed division it stands for.
int32_t half(int32_t value) { return value / 2; }

// A missing or unreadable file and a parse error both give nullopt, and restore then centres the
// window.
std::optional<LauncherWindowState> load_window_state() {
  const auto text = read_text_file(resolve_window_state_path());
  if (!text) return std::nullopt;
  auto state = parse_window_state(*text);
  if (!state) return std::nullopt;
  return *state;
}

// Example: a monitor spanning 0..1920 and an outer width of 800 leave 1120 free, so x = 0 + 560. A
// window wider than the monitor gives a negative free width, and halving toward zero splits the
// overhang: -101 becomes -50.
void centre_on_nearest_monitor(platform::WindowGeometry& window) {
  const auto monitor = window.nearest_monitor();
  if (!monitor) return;
  const platform::ScreenRect outer = window.outer_rect();
  const int32_t free_width = wrapping_sub(wrapping_sub(monitor->right, monitor->left), wrapping_sub(outer.right, outer.left));
  const int32_t free_height = wrapping_sub(wrapping_sub(monitor->bottom, monitor->top), wrapping_sub(outer.bottom, outer.top));
  window.set_outer_position(wrapping_add(monitor->left, half(free_width)), wrapping_add(monitor->top, half(free_height)));
}

}  // namespace

// The first variable that env_var reports wins, even if a later one is also set.
std::filesystem::path resolve_window_state_path() {
  for (const char* variable : {"APPDATA", "LOCALAPPDATA"}) {
    if (auto base = platform::env_var(variable)) return std::filesystem::path(*base) / kFolderName / kWindowStateFileName;
  }
  if (auto base = platform::native_roaming_data_dir()) return *base / kFolderName / kWindowStateFileName;
  return std::filesystem::path(kWindowStateFileName);
}

std::expected<LauncherWindowState, std::string> parse_window_state(std::string_view text) {
  return tr::read_document(text, window_state_record());
}

std::string window_state_text(const LauncherWindowState& state) {
  return fmt::format("x = {}\ny = {}\n", state.x, state.y);
}

// Example: on a monitor spanning 0..1920, an 800-pixel-wide window at x = -750 reaches 50, which
// is not past 0 + 80, so it is hidden; at x = -700 it reaches 100 and counts as shown.
bool is_visible_on_monitor(int32_t x, int32_t y, int32_t w, int32_t h, const platform::ScreenRect& monitor) {
  return wrapping_add(y, h) > wrapping_add(monitor.top, kVisibleMargin) &&
         wrapping_add(x, w) > wrapping_add(monitor.left, kVisibleMargin) &&
         x < wrapping_sub(monitor.right, kVisibleMargin) && y < wrapping_sub(monitor.bottom, kVisibleMargin);
}

// The saved corner is tested with the window's current outer size. The first monitor that shows it
// wins; if none does, the window is centred.
void restore_window_position(platform::WindowGeometry& window) {
  if (!window.can_place_window()) return;
  if (const auto saved = load_window_state()) {
    const platform::ScreenRect outer = window.outer_rect();
    const int32_t width = wrapping_sub(outer.right, outer.left);
    const int32_t height = wrapping_sub(outer.bottom, outer.top);
    for (const platform::ScreenRect& monitor : window.monitors()) {
      if (is_visible_on_monitor(saved->x, saved->y, width, height, monitor)) {
        window.set_outer_position(saved->x, saved->y);
        return;
      }
    }
  }
  centre_on_nearest_monitor(window);
}

// Reads the window's geometry now, so the file always holds the latest outer corner.
std::expected<void, std::string> save_window_state(const platform::WindowGeometry& window) {
  if (!window.can_place_window()) return {};
  const platform::ScreenRect outer = window.outer_rect();
  return write_file_atomically(resolve_window_state_path(), window_state_text({outer.left, outer.top}));
}

}  // namespace launcher
