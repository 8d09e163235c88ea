// The Linux desktop shortcut: the desktop folder from user-dirs.dirs, the
// desktop entry's text as a desktop reads it back, and the file rules (made
// once, never replaced, no half-written entry).
#include "platform/shortcut.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/scoped_env.h"
#include "platform/linux/desktop_entry.h"
#include "support/temp_dir.h"

namespace launcher::platform {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using linux_desktop::desktop_dir_from_user_dirs;

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(DesktopFolder, FromUserDirs) {
  struct Case {
    std::optional<std::string> text;
    std::string home;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "/home/p", "/home/p/Desktop"},
      {"XDG_DESKTOP_DIR=\"$HOME/Рабочий стол\"\n", "/home/p", "/home/p/Рабочий стол"},
      {"# XDG_DESKTOP_DIR=\"$HOME/no\"\n  XDG_DESKTOP_DIR = \"/srv/desk\"\r\n", "/home/p", "/srv/desk"},
      // The last usable line wins; relative values and other keys are skipped.
      {"XDG_DESKTOP_DIR=\"$HOME/a\"\nXDG_DESKTOP_DIR=\"$HOME/b\"\nXDG_DESKTOP_DIR=\"rel\"\n", "/h", "/h/b"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/dl\"\nXDG_DESKTOP_DIRS=\"/x\"\n", "/h", "/h/Desktop"},
      {"XDG_DESKTOP_DIR=$HOME/unquoted\n", "/h", "/h/Desktop"},
      // A desktop switched off points at the home folder itself.
      {"XDG_DESKTOP_DIR=\"$HOME/\"\n", "/h", "/h/"},
      {"XDG_DESKTOP_DIR=\"$HOME/say \\\"hi\\\" \\$x\"\n", "/h", "/h/say \"hi\" $x"},
      // No home: only an absolute value names a folder.
      {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", "", ""},
      {std::nullopt, "", ""},
      {"XDG_DESKTOP_DIR=\"/abs/desk\"\n", "", "/abs/desk"},
  };
  for (const auto& c : cases) {
    const auto text = c.text ? std::optional<std::string_view>(*c.text) : std::nullopt;
    EXPECT_EQ(desktop_dir_from_user_dirs(text, c.home), fs::path(c.expected)) << c.text.value_or("(no file)");
  }
}

TEST(DesktopFolder, ConfigHomeIsHonoured) {
  testing::TempDir dir;
  testing::ScopedEnv env;
  env.set("HOME", (dir.path() / "home").string());
  dir.write("home/.config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/from-home-config\"\n");
  env.unset("XDG_CONFIG_HOME");
  EXPECT_EQ(linux_desktop::user_desktop_dir(), dir.path() / "home/from-home-config");

  dir.write("xdg/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/from-xdg\"\n");
  env.set("XDG_CONFIG_HOME", (dir.path() / "xdg").string());
  EXPECT_EQ(linux_desktop::user_desktop_dir(), dir.path() / "home/from-xdg");
  // A relative XDG_CONFIG_HOME is not a configuration folder.
  env.set("XDG_CONFIG_HOME", "xdg");
  EXPECT_EQ(linux_desktop::user_desktop_dir(), dir.path() / "home/from-home-config");
}

TEST(DesktopEntryText, ExecQuoting) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/opt/game/launcher", R"("/opt/game/launcher")"},
      {"/opt/My Game/run", R"("/opt/My Game/run")"},
      // Escaped for the quoting, then backslashes once more for the string.
      {"/a/$HOME/b", R"("/a/\\$HOME/b")"},
      {R"(/a/"q"/b)", R"("/a/\\"q\\"/b")"},
      {"/a/`x`", R"("/a/\\`x\\`")"},
      {R"(/a\b)", R"("/a\\\\b")"},
      {"/a/100%/b", R"("/a/100%%/b")"},
      {"/a/it's;&|<>~*?#()", R"x("/a/it's;&|<>~*?#()")x"},
      {"/a/line\nfeed\ttab", R"("/a/line\nfeed\ttab")"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(linux_desktop::quote_exec_argument(path), expected) << path;
}

TEST(DesktopEntryText, WholeEntry) {
  const ProgramShortcut shortcut{.name = " My\\Launcher",
                                 .target = "/opt/My Game/launcher",
                                 .working_dir = fs::path("/opt/My Game"),
                                 .icon_file = std::nullopt,
                                 .icon_png = {}};
  EXPECT_EQ(linux_desktop::desktop_entry_text(shortcut, fs::path("/home/p/.config/DovrikLauncher/launcher_logo.png")),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=\\sMy\\\\Launcher\n"
            "Comment=\\sMy\\\\Launcher\n"
            "Exec=\"/opt/My Game/launcher\"\n"
            "Path=/opt/My Game\n"
            "Icon=/home/p/.config/DovrikLauncher/launcher_logo.png\n"
            "Terminal=false\n");
  ProgramShortcut bare = shortcut;
  bare.name = "L";
  bare.working_dir.reset();
  EXPECT_EQ(linux_desktop::desktop_entry_text(bare, std::nullopt),
            "[Desktop Entry]\nType=Application\nName=L\nComment=L\nExec=\"/opt/My Game/launcher\"\nTerminal=false\n");
}

// A user whose home, configuration and desktop live in a temporary folder.
class DesktopShortcutFile : public ::testing::Test {
 protected:
  DesktopShortcutFile() {
    env_.set("HOME", home().string());
    env_.set("XDG_CONFIG_HOME", (home() / ".config").string());
    // No session bus: the trust mark is not attempted unless a test asks.
    env_.unset("DBUS_SESSION_BUS_ADDRESS");
    env_.unset("XDG_RUNTIME_DIR");
    fs::create_directories(desktop());
    shortcut_.name = "My Launcher";
    shortcut_.target = dir_.write("bin/My Launcher.exe", "#!/bin/sh\n");
    shortcut_.working_dir = dir_.path() / "bin";
    shortcut_.icon_file = dir_.path() / "settings/DovrikLauncher/launcher_logo.png";
    shortcut_.icon_png = "PNG bytes";
  }

  [[nodiscard]] fs::path home() const { return dir_.path() / "home"; }
  [[nodiscard]] fs::path desktop() const { return home() / "Desktop"; }
  [[nodiscard]] fs::path entry() const { return desktop() / "My Launcher.desktop"; }

  testing::TempDir dir_;
  testing::ScopedEnv env_;
  ProgramShortcut shortcut_;
};

TEST_F(DesktopShortcutFile, CreatesAnExecutableEntryAndItsIcon) {
  ASSERT_TRUE(ensure_desktop_shortcut_file(shortcut_).has_value());
  EXPECT_EQ(read_file(entry()), linux_desktop::desktop_entry_text(shortcut_, shortcut_.icon_file));
  EXPECT_NE(fs::status(entry()).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(read_file(*shortcut_.icon_file), "PNG bytes");
  EXPECT_EQ(names_in(desktop()), std::vector<std::string>{"My Launcher.desktop"});
}

TEST_F(DesktopShortcutFile, AnythingOfThatNameIsLeftAlone) {
  // A user's own entry, a folder, and a link to nowhere all count as there.
  dir_.write("home/Desktop/My Launcher.desktop", "mine");
  ASSERT_TRUE(ensure_desktop_shortcut_file(shortcut_).has_value());
  EXPECT_EQ(read_file(entry()), "mine");
  EXPECT_FALSE(fs::exists(*shortcut_.icon_file));

  fs::remove(entry());
  fs::create_symlink(dir_.path() / "nowhere", entry());
  ASSERT_TRUE(ensure_desktop_shortcut_file(shortcut_).has_value());
  EXPECT_TRUE(fs::is_symlink(entry()));
  EXPECT_FALSE(fs::exists(dir_.path() / "nowhere"));
  EXPECT_EQ(names_in(desktop()), std::vector<std::string>{"My Launcher.desktop"});
}

TEST_F(DesktopShortcutFile, IconIsWrittenOnlyOnce) {
  dir_.write("settings/DovrikLauncher/launcher_logo.png", "older picture");
  ASSERT_TRUE(ensure_desktop_shortcut_file(shortcut_).has_value());
  EXPECT_EQ(read_file(*shortcut_.icon_file), "older picture");
  EXPECT_TRUE(fs::exists(entry()));
}

TEST_F(DesktopShortcutFile, FailuresNameTheirStepAndLeaveNothingBehind) {
  // A desktop that is a file cannot take an entry.
  fs::remove(desktop());
  dir_.write("home/Desktop", "not a folder");
  auto made = ensure_desktop_shortcut_file(shortcut_);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error(), "Save(.desktop): Not a directory");
  EXPECT_FALSE(fs::exists(*shortcut_.icon_file));

  // An icon folder that cannot be made: no entry either, so a later start
  // tries the whole shortcut again.
  fs::remove(desktop());
  fs::create_directories(desktop());
  dir_.write("settings/DovrikLauncher", "a file where the folder should be");
  made = ensure_desktop_shortcut_file(shortcut_);
  ASSERT_FALSE(made.has_value());
  EXPECT_TRUE(made.error().starts_with("Save(.png): ")) << made.error();
  EXPECT_TRUE(fs::is_empty(desktop()));

  // A desktop folder that is missing is not made up.
  fs::remove(desktop());
  made = ensure_desktop_shortcut_file(shortcut_);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error(), "Save(.desktop): No such file or directory");
  EXPECT_FALSE(fs::exists(desktop()));
}

TEST_F(DesktopShortcutFile, NoHomeMeansNoDesktop) {
  env_.unset("HOME");
  env_.unset("XDG_CONFIG_HOME");
  auto made = ensure_desktop_shortcut_file(shortcut_);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error(), "рабочий стол: пустой путь");
}

// Polls until `path` exists; a hang, not slowness, trips the limit.
bool wait_for_file(const fs::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST_F(DesktopShortcutFile, DesktopStartsTheProgramAtAnAwkwardPath) {
  // GLib's own launcher reads the entry back and starts what Exec names.
  const fs::path program = dir_.path() / "My $Game \"q\" `b` \\x's;&" / "run me";
  const fs::path ran = dir_.path() / "ran.txt";
  fs::create_directories(program.parent_path());
  std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n%s' \"$0\" \"$PWD\" > '" << ran.string() << "'\n";
  fs::permissions(program, fs::perms::owner_all);
  shortcut_.name = "Awkward";
  shortcut_.target = program;
  shortcut_.working_dir = program.parent_path();
  ASSERT_TRUE(ensure_desktop_shortcut_file(shortcut_).has_value());

  const std::string command = "env -u DISPLAY -u DBUS_SESSION_BUS_ADDRESS gio launch '" +
                              (desktop() / "Awkward.desktop").string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << read_file(desktop() / "Awkward.desktop");
  ASSERT_TRUE(wait_for_file(ran));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the script finishes its one write
  EXPECT_EQ(read_file(ran), program.string() + "\n" + program.parent_path().string());
}

TEST_F(DesktopShortcutFile, TrustMarkIsAskedOfGioAndMayFail) {
  const fs::path tools = dir_.path() / "tools";
  const fs::path asked = dir_.path() / "gio-args.txt";
  fs::create_directories(tools);
  std::ofstream(tools / "gio") << "#!/bin/sh\nprintf '%s|' \"$@\" > '" << asked.string() << "'\nexit 3\n";
  fs::permissions(tools / "gio", fs::perms::owner_all);
  env_.set("PATH", tools.string() + ":/usr/bin:/bin");
  env_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");

  ASSERT_TRUE(ensure_desktop_shortcut_file(shortcut_).has_value());
  EXPECT_EQ(read_file(asked), "set|" + entry().string() + "|metadata::trusted|true|");

  // Without gio at all the entry is made just the same.
  fs::remove(entry());
  env_.set("PATH", (dir_.path() / "empty").string());
  ASSERT_TRUE(ensure_desktop_shortcut_file(shortcut_).has_value());
  EXPECT_TRUE(fs::exists(entry()));
}

}  // namespace
}  // namespace launcher::platform
