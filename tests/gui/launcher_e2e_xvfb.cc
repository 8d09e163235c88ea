// The launcher end to end under Xvfb (tests/gui/e2e_run): the real program
// built with the demo source's bundle, the real page, a real nginx update
// source; a player's clicks on "Update game" and "Play", every file checked
// on disk against the release, and the system's close command.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/launcher_run.h"
#include "support/screen.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "support/x11_window.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using testing::LauncherRun;
using testing::PageButton;
using testing::read_file;
using testing::wait_until;
using testing::XServer;

constexpr auto kHang = testing::kHangLimit;
constexpr const char* kTitle = "Dovrik Demo";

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
  testing::keep_screenshot("e2e-1-started");

  const auto update_button = testing::find_page_button(PageButton::UpdateGame, rect);
  ASSERT_TRUE(update_button) << "no Update game button in e2e-1-started.png";
  ASSERT_TRUE(testing::click_in_window(*window, *update_button));
  ASSERT_TRUE(wait_until([&] { return fs::exists(game); })) << run.out();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  testing::keep_screenshot("e2e-2-downloading");
  ASSERT_TRUE(wait_until([&] { return differences(source / "release", game).empty(); }))
      << ::testing::PrintToString(differences(source / "release", game)) << "\n" << run.out();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  testing::keep_screenshot("e2e-3-installed");
  for (const auto& item : fs::recursive_directory_iterator(game)) {
    EXPECT_EQ(item.path().filename().string().find(".download"), std::string::npos) << item.path();
  }

  const auto play_button = testing::find_page_button(PageButton::Play, rect);
  ASSERT_TRUE(play_button) << "no Play button in e2e-3-installed.png";
  ASSERT_TRUE(testing::click_in_window(*window, *play_button));
  // The controller got the command and started the client.
  EXPECT_TRUE(wait_until([&] { return run.out().find("[INFO] Запуск игры: ") != std::string::npos; })) << run.out();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  testing::keep_screenshot("e2e-4-play");


  x.request_close(*window);
  EXPECT_EQ(run.wait_for_exit(kHang), 0) << run.out() << run.err();
}

}  // namespace
}  // namespace launcher
