// The launcher end to end under Xvfb (tests/gui/e2e_run): the real program
// built with the demo source's bundle, the real page, a real nginx update
// source (held back to a few hundred KB/s a connection); a player's clicks on
// "Update game" and "Play", every file checked on disk against the release,
// and the system's close command. Then the same player's two launchers on
// one game folder.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/text.h"
#include "source_check.h"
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

  const auto update_button = testing::wait_for_page_button(PageButton::UpdateGame, rect);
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

  const auto play_button = testing::wait_for_page_button(PageButton::Play, rect);
  ASSERT_TRUE(play_button) << "no Play button in e2e-3-installed.png";
  ASSERT_TRUE(testing::click_in_window(*window, *play_button));
  // The controller got the command and started the client.
  EXPECT_TRUE(wait_until([&] { return run.out().find("[INFO] Запуск игры: ") != std::string::npos; })) << run.out();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  testing::keep_screenshot("e2e-4-play");


  x.request_close(*window);
  EXPECT_EQ(run.wait_for_exit(kHang), 0) << run.out() << run.err();
}

// The player starts the launcher twice, a second apart (one home, one
// config.toml, so one game folder), and clicks "Update game" in both windows
// while the first still downloads: the first installs the game, the second
// says that another launcher is updating it instead of reporting success,
// the folder verifies against the signed manifest with no fault, and a later
// click in the second window, once the first is done, works.
TEST(EndToEnd, TwoLaunchersOfOnePlayerNeverUpdateOneFolderTogether) {
  const char* demo = std::getenv("DEMO_DIR");
  ASSERT_NE(demo, nullptr) << "run through tests/gui/e2e_run";
  const fs::path source = demo;
  XServer x;
  ASSERT_TRUE(x.connected());

  testing::TempDir root;
  const fs::path game = root.path() / "game";
  std::string config = read_file(source / "run/config.toml");
  const std::size_t line = config.find("game_path = ");
  ASSERT_NE(line, std::string::npos) << config;
  config.replace(line, config.find('\n', line) - line, "game_path = '" + game.string() + "'");
  root.write("work/config.toml", config);

  const auto player = [&](std::string name) {
    return LauncherRun::Options{
        .binary = LAUNCHER_E2E_BINARY, .root = root.path(), .args = {}, .env = {}, .output_prefix = std::move(name)};
  };
  LauncherRun first(player("first-"));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  LauncherRun second(player("second-"));
  ASSERT_TRUE(first.started() && second.started());
  const auto log_of = [](const LauncherRun& run) { return run.out() + run.err(); };

  // Both windows open, one above the other at the remembered place.
  const auto first_window = x.wait_for_window(kTitle, first.pid(), kHang);
  const auto second_window = x.wait_for_window(kTitle, second.pid(), kHang);
  ASSERT_TRUE(first_window && second_window) << log_of(first) << log_of(second);
  ASSERT_TRUE(wait_until([&] { return x.is_viewable(*first_window) && x.is_viewable(*second_window); }));
  for (const LauncherRun* run : {&first, &second}) {
    ASSERT_TRUE(wait_until([&] { return run->out().find("[INFO] Выбран сервер: ") != std::string::npos; }))
        << log_of(*run);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));

  // A click on a window brings it to the front first, as it does on a desktop.
  const auto click_update = [&](unsigned long window) {
    x.raise(window);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    const auto button = testing::wait_for_page_button(PageButton::UpdateGame, x.rect(window));
    return button && testing::click_in_window(window, *button);
  };
  constexpr std::string_view kAsked = "[INFO] Пользователь запросил проверку файлов";
  constexpr std::string_view kDone = "[INFO] Обновление завершено успешно";
  constexpr std::string_view kLocked = "Another launcher is updating this game. Try again later.";
  ASSERT_TRUE(click_update(*first_window)) << "no Update game button in the first window";
  ASSERT_TRUE(wait_until([&] { return first.out().find(kAsked) != std::string::npos; })) << log_of(first);
  ASSERT_TRUE(click_update(*second_window)) << "no Update game button in the second window";
  ASSERT_TRUE(wait_until([&] { return second.out().find(kAsked) != std::string::npos; })) << log_of(second);

  ASSERT_TRUE(wait_until([&] { return second.err().find(kLocked) != std::string::npos; })) << log_of(second);
  EXPECT_EQ(first.out().find(kDone), std::string::npos)
      << "the first update was over before the second click: the source was not held back enough";
  std::this_thread::sleep_for(std::chrono::seconds(1));
  testing::keep_screenshot("e2e-5-second-launcher-refused");
  ASSERT_TRUE(wait_until([&] { return first.out().find(kDone) != std::string::npos; })) << log_of(first);
  EXPECT_EQ(first.err().find("Ошибка обновления"), std::string::npos) << log_of(first);
  EXPECT_EQ(second.out().find(kDone), std::string::npos) << "the refused launcher reported success: " << log_of(second);

  const std::string key(trim_unicode_whitespace(read_file(source / "keys/demo.pub")));
  const auto report = publish::check_installed(source / "updates", key, game);
  ASSERT_TRUE(report) << report.error();
  EXPECT_TRUE(report->signature_checked);
  EXPECT_TRUE(report->faults.empty()) << ::testing::PrintToString(report->faults);
  EXPECT_GT(report->files, 30u);
  for (const auto& item : fs::recursive_directory_iterator(game)) {
    EXPECT_EQ(item.path().filename().string().find(".download"), std::string::npos) << item.path();
  }

  // Once the first is done, the second window's next try goes through.
  ASSERT_TRUE(click_update(*second_window));
  EXPECT_TRUE(wait_until([&] { return second.out().find(kDone) != std::string::npos; })) << log_of(second);
  testing::keep_screenshot("e2e-6-second-launcher-later");

  x.request_close(*first_window);
  x.request_close(*second_window);
  EXPECT_EQ(first.wait_for_exit(kHang), 0) << log_of(first);
  EXPECT_EQ(second.wait_for_exit(kHang), 0) << log_of(second);
}

}  // namespace
}  // namespace launcher
