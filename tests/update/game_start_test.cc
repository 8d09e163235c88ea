#include "update/game_start.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/i18n.h"
#include "core/log_capture.h"
#include "platform/process.h"
#include "support/player.h"
#include "update_fixture.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A stand-in game client: a shell script that records its working folder
// and its argument count in a file beside it.
constexpr std::string_view kClientScript = "#!/bin/sh\necho \"$(pwd) $#\" >> \"$(dirname \"$0\")/started.txt\"\n";

fs::path write_client(const fs::path& path, mode_t mode = 0755) {
  write_file(path, kClientScript);
  ::chmod(path.c_str(), mode);
  return path;
}

mode_t mode_of(const fs::path& path) {
  struct stat facts {};
  EXPECT_EQ(::stat(path.c_str(), &facts), 0) << path;
  return facts.st_mode & 07777;
}

std::string wait_for_file(const fs::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!fs::exists(path) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The line is written in one go, but give the shell a moment to finish it.
  for (std::string text; std::chrono::steady_clock::now() < deadline;) {
    text = read_file(path);
    if (text.ends_with('\n')) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return read_file(path);
}

bool has_children() {
  int status = 0;
  return !(::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD);
}

TEST(StartDetachedTest, RunsTheProgramInItsFolderWithoutArgumentsAndLeavesNoChild) {
  TempDir dir;
  const fs::path client = write_client(dir.path() / "bin" / "client");
  fs::create_directories(dir.path() / "work");
  const auto started = platform::start_detached(client, dir.path() / "work");
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_GT(*started, 0u);
  EXPECT_FALSE(has_children()) << "the launcher keeps no child to reap";
  EXPECT_EQ(wait_for_file(dir.path() / "bin" / "started.txt"), (dir.path() / "work").string() + " 0\n");
}

TEST(StartDetachedTest, FailuresCarryTheSystemsText) {
  TempDir dir;
  const fs::path not_executable = write_client(dir.path() / "plain", 0644);
  const fs::path client = write_client(dir.path() / "client");
  struct Case {
    fs::path program;
    fs::path folder;
    const char* message;
  };
  const Case cases[] = {
      {not_executable, dir.path(), "Permission denied"},
      {dir.path() / "missing", dir.path(), "No such file or directory"},
      {client, dir.path() / "no-folder", "No such file or directory"},
  };
  for (const Case& c : cases) {
    const auto started = platform::start_detached(c.program, c.folder);
    ASSERT_FALSE(started) << c.program;
    EXPECT_EQ(started.error().message, c.message) << c.program;
    EXPECT_FALSE(started.error().requires_elevation);
  }
  EXPECT_FALSE(has_children());
  EXPECT_FALSE(fs::exists(dir.path() / "started.txt"));
}

class LaunchGameClientTest : public ::testing::Test {
 protected:
  Config config(const std::string& game_path, const std::string& game_exe) const {
    Config c;
    c.game.game_path = game_path;
    c.game.game_exe = game_exe;
    return c;
  }

  // Lists `path` in the manifest with `content` as its verified bytes.
  void list(const std::string& path, std::string_view content) {
    manifest_.files.push_back(FileEntry{path, content.size(), testing::sha256_hex(content), false, {}, {}});
  }

  TempDir dir_;
  Manifest manifest_;
  testing::EventChannel channel_ = testing::make_event_channel();
  testing::LogCapture log_;
};

TEST_F(LaunchGameClientTest, StartsTheTrimmedClientInTheTrimmedFolder) {
  const fs::path game = dir_.path() / "game";
  write_client(game / "system" / "qx.exe");
  launch_game_client(config("  " + game.string() + " \t", " system\\qx.exe  "), manifest_, "en", channel_.sender);
  EXPECT_EQ(wait_for_file(game / "system" / "started.txt"), game.string() + " 0\n");
  EXPECT_THAT(channel_.events.all(), IsEmpty()) << "a start sends no event";
  const std::string out = log_.out();
  EXPECT_THAT(out, HasSubstr(fmt::format("Запуск игры: {} (cwd: {})", (game / "system/qx.exe").string(), game.string())));
  EXPECT_THAT(out, HasSubstr("Клиент запущен, pid="));
}

// Installed files carry no mode, so a client without its execute bit is
// made executable before it starts: a script and a compiled program alike.
TEST_F(LaunchGameClientTest, StartsAClientInstalledWithoutExecuteBits) {
  const fs::path game = dir_.path() / "game";
  const fs::path script = write_client(game / "system" / "qx.exe", 0644);
  const fs::path compiled = game / "bin" / "client";
  fs::create_directories(compiled.parent_path());
  fs::copy_file("/bin/true", compiled);
  ::chmod(compiled.c_str(), 0600);
  list("system\\qx.exe", kClientScript);
  list("bin/client", read_file(compiled));

  launch_game_client(config(game.string(), "system/qx.exe"), manifest_, "en", channel_.sender);
  launch_game_client(config(game.string(), "bin/client"), manifest_, "en", channel_.sender);
  ASSERT_THAT(channel_.events.all(), IsEmpty()) << "both started";
  EXPECT_EQ(wait_for_file(game / "system" / "started.txt"), game.string() + " 0\n");
  struct stat facts {};
  ASSERT_EQ(::stat(compiled.c_str(), &facts), 0);
  EXPECT_EQ(facts.st_mode & 0777, 0700U);
  const std::string out = log_.out();
  const std::size_t first = out.find("Клиент запущен, pid=");
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_NE(out.find("Клиент запущен, pid=", first + 1), std::string::npos) << out;
}

TEST_F(LaunchGameClientTest, FailuresAreSentAsUpdateFailed) {
  const fs::path game = dir_.path() / "game";
  // A folder under the client's name: nothing to make executable, and the
  // system refuses to run it.
  fs::create_directories(game / "system" / "qx.exe");
  const std::string executable = (game / "system/qx.exe").string();
  const std::string missing = (game / "system/other.exe").string();
  launch_game_client(config(game.string(), "system/other.exe"), manifest_, "en", channel_.sender);
  launch_game_client(config(game.string(), "system/qx.exe"), manifest_, "en", channel_.sender);
  const auto failures = channel_.events.of<GuiEvent::UpdateFailed>();
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].error, "Файл игры не найден: " + missing);
  EXPECT_EQ(failures[1].error, "Не удалось запустить клиент: Permission denied\n" + executable);
  EXPECT_THAT(log_.out(), Not(HasSubstr("Запуск игры: " + missing)));
  EXPECT_THAT(log_.err(), HasSubstr("Не удалось запустить клиент: Permission denied"));
}

// Only a client whose bytes the manifest vouches for gets the execute bit:
// a file the manifest does not list, one outside the game folder or one
// that differs from its entry starts with the mode it has, and so fails.
TEST_F(LaunchGameClientTest, OnlyAClientTheManifestVouchesForIsMadeExecutable) {
  const fs::path game = dir_.path() / "game";
  const fs::path outside = write_client(dir_.path() / "outside" / "client.sh", 0644);
  write_client(game / "system" / "noexec.sh", 0644);
  write_client(game / "system" / "changed.exe", 0644);
  write_client(game / "system" / "longer.exe", 0644);
  write_client(game / "system" / "qx.exe", 0644);
  list("system/qx.exe", kClientScript);
  list("outside/client.sh", kClientScript);
  std::string changed(kClientScript);
  changed.back() = ' ';
  list("system/changed.exe", changed);
  list("system/longer.exe", kClientScript.substr(0, kClientScript.size() - 1));
  struct Case {
    std::string game_exe;
    fs::path file;
    std::string reason;
  };
  const Case cases[] = {
      {"system/noexec.sh", game / "system/noexec.sh", "файл не указан в манифесте"},
      {outside.string(), outside, "файл не указан в манифесте"},
      {"../outside/client.sh", game / "../outside/client.sh", "файл не указан в манифесте"},
      {"system/changed.exe", game / "system/changed.exe", "файл не совпадает с манифестом"},
      {"system/longer.exe", game / "system/longer.exe", "файл не совпадает с манифестом"},
  };
  for (const Case& c : cases) {
    launch_game_client(config(game.string(), c.game_exe), manifest_, "en", channel_.sender);
    EXPECT_EQ(mode_of(c.file), 0644U) << c.game_exe;
    const auto failures = channel_.events.of<GuiEvent::UpdateFailed>();
    ASSERT_FALSE(failures.empty()) << c.game_exe;
    EXPECT_EQ(failures.back().error, "Не удалось запустить клиент: Permission denied\n" + c.file.string());
    EXPECT_THAT(log_.out(), HasSubstr(fmt::format("Не удалось разрешить запуск клиента {}: {}", c.file.string(),
                                                  c.reason)));
  }
  EXPECT_EQ(channel_.events.of<GuiEvent::UpdateFailed>().size(), std::size(cases));
  EXPECT_EQ(mode_of(game / "system" / "qx.exe"), 0644U) << "only the started client is ever touched";
  EXPECT_FALSE(fs::exists(game / "system" / "started.txt"));
  EXPECT_FALSE(fs::exists(outside.parent_path() / "started.txt"));
}

// A shared installation: another user's client of mode 644, in a folder the
// player may read but not write. Play may not make it executable, so it
// ends in the player's language with the file and what to do, and leaves
// the file as it is.
TEST_F(LaunchGameClientTest, AClientThePlayerMayNotMakeExecutableIsExplainedInTheirLanguage) {
  const testing::Player player = testing::the_player();
  if (!player.another_user_exists) GTEST_SKIP() << "needs root to make a client of another user's";
  const fs::path game = dir_.path() / "game";
  const fs::path client = write_client(game / "system" / "qx.exe", 0644);
  list("system/qx.exe", kClientScript);
  for (const fs::path& folder : {dir_.path(), game, game / "system"}) ::chmod(folder.c_str(), 0755);

  for (const std::string language : {"en", "ru", "uk"}) {
    SCOPED_TRACE(language);
    const std::string failure = testing::run_as_player(player, [&] {
      auto channel = testing::make_event_channel();
      if (launch_game_client(config(game.string(), "system/qx.exe"), manifest_, language, channel.sender)) {
        return std::string("started");
      }
      const auto failures = channel.events.of<GuiEvent::UpdateFailed>();
      return failures.size() == 1 ? failures[0].error : std::string("no single failure");
    });
    EXPECT_EQ(failure, tr(language, "launcherGameClientNotExecutable",
                          {{"path", client.string()}, {"error", "Operation not permitted"}}));
    EXPECT_THAT(failure, HasSubstr(client.string()));
  }
  EXPECT_EQ(mode_of(client), 0644U);
  EXPECT_FALSE(fs::exists(game / "system" / "started.txt"));
}

// The guard's clock: time passes only when a test moves it.
std::chrono::steady_clock::time_point g_start_clock{};
std::chrono::steady_clock::time_point start_clock_now() { return g_start_clock; }

// Play within the guard of the last start is refused with a status notice
// that stands for what is left of the guard, rounded up to a whole
// millisecond so that it never gives way while Play is still refused; once
// the guard has passed, and before the first start, nothing is refused.
TEST(ClientStartedMomentsAgoTest, TheNoticeStandsForWhatIsLeftOfTheGuard) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  constexpr milliseconds kGuard{10000};
  const struct {
    microseconds since_start;
    std::optional<milliseconds> notice;  // none: not refused
  } cases[] = {
      {microseconds(0), milliseconds(10000)},
      {microseconds(3'000'000), milliseconds(7000)},
      {microseconds(2'999'600), milliseconds(7001)},
      {microseconds(9'999'999), milliseconds(1)},
      {microseconds(10'000'000), std::nullopt},
      {microseconds(60'000'000), std::nullopt},
  };
  testing::LogCapture log;
  {
    auto channel = testing::make_event_channel();
    const ClientStartRecord never_started(&start_clock_now);
    EXPECT_FALSE(client_started_moments_ago(never_started, kGuard, channel.sender));
    EXPECT_THAT(channel.events.all(), IsEmpty());
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.since_start.count());
    auto channel = testing::make_event_channel();
    ClientStartRecord record(&start_clock_now);
    record.note_start();
    g_start_clock += c.since_start;
    EXPECT_EQ(client_started_moments_ago(record, kGuard, channel.sender), c.notice.has_value());
    if (!c.notice) {
      EXPECT_THAT(channel.events.all(), IsEmpty());
      continue;
    }
    const auto statuses = channel.events.of<GuiEvent::StatusText>();
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].text, "__qxi18n:launcherClientStartedMomentsAgo");
    EXPECT_EQ(statuses[0].stands_for, c.notice);
    EXPECT_EQ(channel.events.lines(), std::vector<std::string>{"__qxi18n:launcherClientJustStarted"});
  }
}

}  // namespace
}  // namespace launcher
