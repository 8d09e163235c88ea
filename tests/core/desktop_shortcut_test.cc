/*
 * Tests the desktop shortcut. The shortcut's name comes from the file name of the launcher's
 * executable. ensure_desktop_shortcut writes a .desktop entry and the logo icon for a player whose
 * home and per-user folders lie in a temporary directory. A run that makes the entry, or finds one
 * already there, logs nothing. A failed run logs exactly one DEBUG record and nothing on stderr.
 * The last test starts the background thread for the running program and waits for its entry.
 */
#include "core/desktop_shortcut.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/log_capture.h"
#include "core/log_line.h"
#include "platform/system.h"
#include "scoped_env.h"
#include "support/temp_dir.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

// These cases match std::filesystem stem rules: only the last extension goes, and a leading dot
// does not start one, so ".." stays while "..." and "launcher." lose their final dot. A name that
// is not valid UTF-8, or an empty one, gives "Launcher".
TEST(ShortcutName, FromTheExecutablesFileName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/opt/games/My Launcher.exe", "My Launcher"},
      {"/opt/games/game.beta.exe", "game.beta"},
      {"/opt/games/launcher", "launcher"},
      {"/opt/games/.launcher", ".launcher"},
      {"/opt/games/.launcher.exe", ".launcher"},
      {"/opt/games/..", ".."},
      {"/opt/games/...", ".."},
      {"/opt/games/launcher.", "launcher"},
      {"/opt/games/Лаунчер.exe", "Лаунчер"},
      {"/opt/games/\xff\xfe.exe", "Launcher"},
      {"/opt/games/", "Launcher"},
      {"", "Launcher"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(shortcut_name(path), expected) << path;
}

// A player whose home, desktop and per-user folder are temporary.
class DesktopShortcut : public ::testing::Test {
 protected:
  // The user-folder variables are cleared first, so that only HOME and APPDATA, both under the
  // temporary directory, name the player's folders. The desktop folder is made up front so that a
  // run can write into it.
  DesktopShortcut() {
    testing::clear_user_folder_env(env_);
    env_.set("HOME", (dir_.path() / "home").string());
    env_.set("APPDATA", (dir_.path() / "appdata").string());
    env_.unset("DBUS_SESSION_BUS_ADDRESS");
    env_.unset("XDG_RUNTIME_DIR");
    fs::create_directories(desktop());
  }

  [[nodiscard]] fs::path desktop() const { return dir_.path() / "home/Desktop"; }
  [[nodiscard]] fs::path icon() const { return dir_.path() / "appdata/DovrikLauncher/launcher_logo.png"; }

  // Runs the shortcut for `executable` and gives back what it logged.
  std::string run(const std::expected<fs::path, std::string>& executable) const {
    testing::LogCapture capture;
    ensure_desktop_shortcut(executable, "logo bytes");
    EXPECT_EQ(capture.err(), "");
    return capture.out();
  }

  // Members are destroyed in reverse order, so the environment is restored before the temporary
  // directory is removed.
  testing::TempDir dir_;
  testing::ScopedEnv env_;
};

// The one record a failed run leaves.
void expect_one_debug_record(const std::string& logged, const std::string& message) {
  // Exactly one newline-terminated line is allowed: the first newline must also be the last
  // character.
  ASSERT_TRUE(logged.ends_with('\n')) << logged;
  ASSERT_EQ(logged.find('\n'), logged.size() - 1) << logged;
  const auto line = testing::parse_log_line(logged.substr(0, logged.size() - 1));
  ASSERT_TRUE(line) << logged;
  EXPECT_EQ(line->level, "DEBUG");
  EXPECT_EQ(line->target, "Launcher::desktop_shortcut");
  EXPECT_EQ(line->message, message);
}

// The entry is named after the executable. Exec is quoted because the path has a space. Path is
// the executable's folder, unquoted. Icon points at the logo bytes written under APPDATA.
TEST_F(DesktopShortcut, MakesTheEntryQuietly) {
  EXPECT_EQ(run(fs::path("/opt/My Game/My Launcher.exe")), "");
  EXPECT_EQ(read_file(desktop() / "My Launcher.desktop"),
            "[Desktop Entry]\nType=Application\nName=My Launcher\nComment=My Launcher\n"
            "Exec=\"/opt/My Game/My Launcher.exe\"\nPath=/opt/My Game\nIcon=" +
                icon().string() + "\nTerminal=false\n");
  EXPECT_EQ(read_file(icon()), "logo bytes");
}

// An existing entry of the same name is kept byte for byte, with its modification time unchanged,
// even when it points at another program.
TEST_F(DesktopShortcut, AnExistingEntryIsUntouchedAndNothingLogged) {
  const fs::path mine = desktop() / "game.beta.desktop";
  std::ofstream(mine) << "[Desktop Entry]\nExec=/somewhere/else\n";
  const auto before = fs::last_write_time(mine);
  EXPECT_EQ(run(fs::path("/opt/game.beta.exe")), "");
  EXPECT_EQ(read_file(mine), "[Desktop Entry]\nExec=/somewhere/else\n");
  EXPECT_EQ(fs::last_write_time(mine), before);
}

// Each failure logs one record: the executable's path unknown or not UTF-8, the desktop a plain
// file so saving the entry fails, and no HOME so no desktop path.
TEST_F(DesktopShortcut, EachFailureIsOneDebugRecord) {
  expect_one_debug_record(run(std::unexpected(std::string("No such file or directory"))),
                          "ярлык на рабочем столе: current_exe: No such file or directory");
  expect_one_debug_record(run(fs::path("/opt/\xff/launcher")), "ярлык на рабочем столе: current_exe: путь не в UTF-8");

  fs::remove(desktop());
  std::ofstream(desktop()) << "a file, not a folder";
  expect_one_debug_record(run(fs::path("/opt/launcher")), "ярлык на рабочем столе: Save(.desktop): Not a directory");

  env_.unset("HOME");
  expect_one_debug_record(run(fs::path("/opt/launcher")), "ярлык на рабочем столе: рабочий стол: пустой путь");
}

// Uses the real process path, so the expected name comes from shortcut_name of current_exe. The
// wait must report success within 60 seconds.
TEST_F(DesktopShortcut, ThreadMakesTheShortcutOfTheRunningProgram) {
  const auto self = platform::current_exe();
  ASSERT_TRUE(self.has_value());
  start_desktop_shortcut_thread("logo bytes");
  ASSERT_TRUE(wait_for_desktop_shortcut(std::chrono::seconds(60)));
  EXPECT_TRUE(fs::exists(desktop() / (shortcut_name(*self) + ".desktop")));
}

}  // namespace
}  // namespace launcher
