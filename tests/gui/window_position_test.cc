#include "gui/window_position.h"

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/scoped_env.h"
#include "support/temp_dir.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using platform::ScreenRect;

constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

// A monitor layout and a window on it; records where the window was put.
class FakeWindow final : public platform::WindowGeometry {
 public:
  FakeWindow(ScreenRect outer, std::vector<ScreenRect> monitors) : outer_(outer), monitors_(std::move(monitors)) {}

  [[nodiscard]] bool can_place_window() const override { return placeable; }
  [[nodiscard]] ScreenRect outer_rect() const override { return outer_; }
  void set_outer_position(int32_t x, int32_t y) override {
    outer_ = {x, y, x + (outer_.right - outer_.left), y + (outer_.bottom - outer_.top)};
    moves.emplace_back(x, y);
  }
  [[nodiscard]] std::vector<ScreenRect> monitors() const override { return monitors_; }
  [[nodiscard]] std::optional<ScreenRect> nearest_monitor() const override {
    if (nearest) return nearest;
    if (monitors_.empty()) return std::nullopt;
    return monitors_.front();
  }

  bool placeable = true;
  std::optional<ScreenRect> nearest;
  std::vector<std::pair<int32_t, int32_t>> moves;

 private:
  ScreenRect outer_;
  std::vector<ScreenRect> monitors_;
};

constexpr ScreenRect kFullHd{0, 0, 1920, 1080};
constexpr ScreenRect kRightOfFullHd{1920, 0, 3840, 1080};
// Where the system first put the 1200 × 750 window.
constexpr ScreenRect kFreshWindow{10, 20, 1210, 770};

TEST(IsVisibleOnMonitor, MoreThanEightyPixelsInsideEachEdge) {
  struct Case {
    int32_t x, y, w, h;
    ScreenRect monitor;
    bool visible;
  };
  const std::vector<Case> cases = {
      {100, 100, 1200, 750, kFullHd, true},
      {1839, 100, 1200, 750, kFullHd, true},
      {1840, 100, 1200, 750, kFullHd, false},
      {-1119, 100, 1200, 750, kFullHd, true},
      {-1120, 100, 1200, 750, kFullHd, false},
      {100, -669, 1200, 750, kFullHd, true},
      {100, -670, 1200, 750, kFullHd, false},
      {100, 999, 1200, 750, kFullHd, true},
      {100, 1000, 1200, 750, kFullHd, false},
      {2000, 100, 1200, 750, kFullHd, false},
      {2000, 100, 1200, 750, kRightOfFullHd, true},
      // Sums wrap: left + 80 overflows to a very small number, right - 80
      // underflows to a very large one; both tests then pass.
      {0, 100, 1200, 750, ScreenRect{kMax - 40, 0, kMax, 1080}, true},
      {0, 100, 1200, 750, ScreenRect{kMin, 0, kMin + 10, 1080}, true},
      // x + w wraps below the left edge.
      {kMax - 100, 100, 1200, 750, ScreenRect{kMin, 0, kMax, 1080}, true},
      {kMax - 100, 100, 1200, 750, ScreenRect{0, 0, kMax, 1080}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_visible_on_monitor(c.x, c.y, c.w, c.h, c.monitor), c.visible)
        << c.x << "," << c.y << " " << c.w << "x" << c.h << " on " << c.monitor.left << "," << c.monitor.top << ","
        << c.monitor.right << "," << c.monitor.bottom;
  }
}

// The state file lives under a temporary APPDATA.
class WindowPosition : public ::testing::Test {
 protected:
  WindowPosition() { env_.set("APPDATA", dir_.path().string()); }

  [[nodiscard]] fs::path state_file() const { return dir_.path() / "DovrikLauncher/launcher_window_state.toml"; }
  void write_state(std::string_view text) const { dir_.write("DovrikLauncher/launcher_window_state.toml", text); }

  testing::TempDir dir_;
  testing::ScopedEnv env_;
};

TEST_F(WindowPosition, SavedPlaceIsRestoredWhereAMonitorShowsIt) {
  struct Case {
    std::string text;
    std::vector<ScreenRect> monitors;
    std::pair<int32_t, int32_t> expected;
  };
  const std::vector<Case> cases = {
      {"x = 100\ny = 100\n", {kFullHd}, {100, 100}},
      {"x = -1119\ny = 100\n", {kFullHd}, {-1119, 100}},
      // Any monitor will do, the second included.
      {"x = 2000\ny = 100\n", {kFullHd, kRightOfFullHd}, {2000, 100}},
      {"y = 5 # order and comments do not matter\nwidth = 3\nx = 7\n", {kFullHd}, {7, 5}},
  };
  for (const auto& c : cases) {
    write_state(c.text);
    FakeWindow window(kFreshWindow, c.monitors);
    restore_window_position(window);
    EXPECT_EQ(window.moves, (std::vector<std::pair<int32_t, int32_t>>{c.expected})) << c.text;
  }
}

TEST_F(WindowPosition, EverythingElseCentresOnTheNearestMonitor) {
  const std::vector<std::optional<std::string>> files = {
      std::nullopt,
      "x = 1840\ny = 100\n",  // on no monitor well enough
      "x = -1120\ny = 100\n",
      "x = 100\n",
      "x = \"100\"\ny = 100\n",
      "x = 1.5\ny = 100\n",
      "x = 2147483648\ny = 100\n",
      "x = 100\ny = -2147483649\n",
      "x = 100\ny = \n",
      "x = 100\ny = 100\n\xff\n",
  };
  for (const auto& file : files) {
    std::error_code ignored;
    fs::remove(state_file(), ignored);
    if (file) write_state(*file);
    FakeWindow window(kFreshWindow, {kFullHd});
    restore_window_position(window);
    EXPECT_EQ(window.moves, (std::vector<std::pair<int32_t, int32_t>>{{360, 165}})) << file.value_or("(no file)");
  }
}

TEST_F(WindowPosition, CentringArithmetic) {
  struct Case {
    ScreenRect outer;
    ScreenRect nearest;
    std::pair<int32_t, int32_t> expected;
  };
  const std::vector<Case> cases = {
      {{0, 0, 1201, 750}, kFullHd, {359, 165}},  // 359.5 truncated
      {{0, 0, 1200, 750}, kRightOfFullHd, {2280, 165}},
      {{0, 0, 1200, 750}, {-1920, -1080, 0, 0}, {-1560, -915}},
      // A window wider than its monitor: -3 / 2 is -1, not -2.
      {{0, 0, 1200, 750}, {100, 0, 1297, 1080}, {99, 165}},
  };
  for (const auto& c : cases) {
    FakeWindow window(c.outer, {kFullHd, kRightOfFullHd});
    window.nearest = c.nearest;
    restore_window_position(window);
    EXPECT_EQ(window.moves, (std::vector<std::pair<int32_t, int32_t>>{c.expected}));
  }
}

TEST_F(WindowPosition, SaveWritesExactlyTwoLines) {
  FakeWindow window({-7, 120, 1193, 870}, {kFullHd});
  ASSERT_TRUE(save_window_state(window).has_value());
  EXPECT_EQ(read_file(state_file()), "x = -7\ny = 120\n");

  // What was saved comes back on the next start.
  FakeWindow reopened(kFreshWindow, {{-1920, 0, 0, 1080}, kFullHd});
  restore_window_position(reopened);
  EXPECT_EQ(reopened.moves, (std::vector<std::pair<int32_t, int32_t>>{{-7, 120}}));
}

TEST_F(WindowPosition, SaveFailuresAreReturned) {
  // A folder where the file should be cannot be replaced.
  fs::create_directories(state_file() / "inside");
  FakeWindow window({5, 6, 1205, 756}, {kFullHd});
  EXPECT_FALSE(save_window_state(window).has_value());
  EXPECT_TRUE(fs::is_directory(state_file() / "inside"));

  // A per-user folder that cannot be made.
  env_.set("APPDATA", dir_.write("plain-file", "x").string());
  const auto saved = save_window_state(window);
  ASSERT_FALSE(saved.has_value());
  EXPECT_FALSE(saved.error().empty());
}

TEST_F(WindowPosition, WithoutPlacementNothingIsReadMovedOrWritten) {
  write_state("x = 100\ny = 100\n");
  FakeWindow window(kFreshWindow, {kFullHd});
  window.placeable = false;
  restore_window_position(window);
  EXPECT_TRUE(window.moves.empty());

  fs::remove(state_file());
  EXPECT_TRUE(save_window_state(window).has_value());
  EXPECT_FALSE(fs::exists(state_file()));
}

TEST(WindowStateFile, ReaderErrorsNameTheFault) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x = 1\n", "missing field `y`"},
      {"x = \"1\"\ny = 2\n", "invalid type: string \"1\", expected i32"},
      {"x = 1\ny = 2147483648\n", "invalid value: integer `2147483648`, expected i32"},
      {"x = -2147483649\ny = 2\n", "invalid value: integer `-2147483649`, expected i32"},
  };
  for (const auto& [text, message] : cases) {
    const auto state = parse_window_state(text);
    ASSERT_FALSE(state.has_value()) << text;
    EXPECT_EQ(state.error().substr(state.error().rfind('\n') + 1), message) << state.error();
  }
  EXPECT_EQ(parse_window_state("x = -2147483648\ny = 2147483647\n"), (LauncherWindowState{kMin, kMax}));
  EXPECT_EQ(window_state_text({kMin, kMax}), "x = -2147483648\ny = 2147483647\n");
}

TEST(WindowStatePath, RoamingFirstThenLocalThenThePlatformsOwnThenHere) {
  testing::ScopedEnv env;
  testing::clear_user_folder_env(env);
  const fs::path file = "DovrikLauncher/launcher_window_state.toml";
  EXPECT_EQ(resolve_window_state_path(), fs::path("launcher_window_state.toml"));
  env.set("HOME", "/home/p");
  EXPECT_EQ(resolve_window_state_path(), "/home/p/.config" / file);
  env.set("XDG_CONFIG_HOME", "/cfg");
  EXPECT_EQ(resolve_window_state_path(), "/cfg" / file);
  env.set("LOCALAPPDATA", "/local");
  EXPECT_EQ(resolve_window_state_path(), "/local" / file);
  env.set("APPDATA", "/roaming");
  EXPECT_EQ(resolve_window_state_path(), "/roaming" / file);
  // Set counts, even when empty.
  env.set("APPDATA", "");
  EXPECT_EQ(resolve_window_state_path(), file);
}

}  // namespace
}  // namespace launcher
