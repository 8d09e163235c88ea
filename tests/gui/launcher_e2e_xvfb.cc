// The launcher end to end under Xvfb (tests/gui/e2e_run): the real program
// built with the demo source's bundle, the real page, a real nginx update
// source; a player's clicks on "Update game" and "Play", every file checked
// on disk against the release, and the system's close command.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <optional>

#include "support/launcher_run.h"
#include "support/temp_dir.h"
#include "support/x11_window.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using testing::LauncherRun;
using testing::XServer;

constexpr auto kHang = std::chrono::seconds(120);  // only a hang trips it
constexpr const char* kTitle = "Dovrik Demo";

struct Point {
  int x;
  int y;
};

// The page's two big buttons, found by their colours in the lower part of
// the window as a player sees them: the blue "Update game" and the orange
// "Play". Their places change with the page's layout and texts.
enum class Button { UpdateGame, Play };

bool looks_like(Button button, const guchar* pixel) {
  const int r = pixel[0];
  const int g = pixel[1];
  const int b = pixel[2];
  if (button == Button::UpdateGame) return b >= 150 && b - r >= 110 && g >= 80 && g <= 170;
  return r >= 200 && g >= 110 && g <= 200 && b <= 100;
}

// The centre of the button's pixels in a screenshot, relative to the window.
std::optional<Point> find_button(Button button, const testing::XRect& window) {
  const fs::path shot = fs::temp_directory_path() / ("launcher-e2e-" + std::to_string(::getpid()) + ".png");
  if (std::system(("import -window root '" + shot.string() + "'").c_str()) != 0) return std::nullopt;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(shot.c_str(), nullptr);
  fs::remove(shot);
  if (pixbuf == nullptr) return std::nullopt;
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  int left = INT_MAX, right = -1, top = INT_MAX, bottom = -1;
  const int width = std::min(window.x + window.width, gdk_pixbuf_get_width(pixbuf));
  const int height = std::min(window.y + window.height, gdk_pixbuf_get_height(pixbuf));
  for (int y = window.y + window.height * 2 / 3; y < height; ++y) {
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
  return Point{(left + right) / 2 - window.x, (top + bottom) / 2 - window.y};
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Release files missing from the game folder or different there.
std::vector<std::string> differences(const fs::path& release, const fs::path& game) {
  std::vector<std::string> out;
  for (const auto& item : fs::recursive_directory_iterator(release)) {
    if (!item.is_regular_file()) continue;
    const fs::path relative = fs::relative(item.path(), release);
    const fs::path installed = game / relative;
    if (!fs::is_regular_file(installed) || read_file(installed) != read_file(item.path())) {
      out.push_back(relative.string());
    }
  }
  return out;
}

void click(unsigned long window, Point at) {
  const std::string command = "xdotool mousemove --window " + std::to_string(window) + " " + std::to_string(at.x) +
                              " " + std::to_string(at.y) + " click 1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

void keep_screenshot(const std::string& name) {
  if (const char* dir = std::getenv("LAUNCHER_TEST_ARTEFACTS")) {
    fs::create_directories(dir);
    (void)std::system(("import -window root '" + (fs::path(dir) / (name + ".png")).string() + "'").c_str());
  }
}

template <class Done>
bool wait_until(Done done, std::chrono::milliseconds limit = kHang) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

TEST(EndToEnd, FromTheFirstClickToTheInstalledGameAndBack) {
  const char* demo = std::getenv("DEMO_DIR");
  ASSERT_NE(demo, nullptr) << "run through tests/gui/e2e_run";
  const fs::path source = demo;
  const fs::path game = source / "game";
  XServer x;
  ASSERT_TRUE(x.connected());

  testing::TempDir root;
  fs::create_directories(root.path() / "work");
  fs::copy_file(source / "run/config.toml", root.path() / "work/config.toml");
  LauncherRun run({.binary = LAUNCHER_E2E_BINARY, .root = root.path(), .args = {}, .env = {}});
  ASSERT_TRUE(run.started());

  // Created hidden; shown once the page has loaded.
  const auto window = x.wait_for_window(kTitle, kHang);
  ASSERT_TRUE(window) << run.out() << run.err();
  EXPECT_FALSE(x.is_viewable(*window));
  ASSERT_TRUE(wait_until([&] { return x.is_viewable(*window); })) << run.out();
  const testing::XRect rect = x.rect(*window);
  EXPECT_EQ(rect.width, 1200);
  EXPECT_EQ(rect.height, 750);
  EXPECT_NE(run.out().find("[INFO] Новости: запрос "), std::string::npos) << run.out();
  EXPECT_EQ(run.out().find("[WARN]"), std::string::npos) << run.out();
  // The controller has chosen the source when the page says so; the layout
  // has settled by then.
  ASSERT_TRUE(wait_until([&] { return run.out().find("[INFO] Выбран сервер: ") != std::string::npos; })) << run.out();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  keep_screenshot("e2e-1-started");

  const auto update_button = find_button(Button::UpdateGame, rect);
  ASSERT_TRUE(update_button) << "no Update game button in e2e-1-started.png";
  click(*window, *update_button);
  ASSERT_TRUE(wait_until([&] { return fs::exists(game); })) << run.out();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  keep_screenshot("e2e-2-downloading");
  ASSERT_TRUE(wait_until([&] { return differences(source / "release", game).empty(); }))
      << ::testing::PrintToString(differences(source / "release", game)) << "\n" << run.out();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  keep_screenshot("e2e-3-installed");
  for (const auto& item : fs::recursive_directory_iterator(game)) {
    EXPECT_EQ(item.path().filename().string().find(".download"), std::string::npos) << item.path();
  }

  const auto play_button = find_button(Button::Play, rect);
  ASSERT_TRUE(play_button) << "no Play button in e2e-3-installed.png";
  click(*window, *play_button);
  // The controller got the command and started the client.
  EXPECT_TRUE(wait_until([&] { return run.out().find("[INFO] Запуск игры: ") != std::string::npos; })) << run.out();


  x.request_close(*window);
  EXPECT_EQ(run.wait_for_exit(kHang), 0) << run.out() << run.err();
}

}  // namespace
}  // namespace launcher
