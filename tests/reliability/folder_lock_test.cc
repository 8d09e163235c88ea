// Two update jobs on one game folder, each in a process of its own (the
// driver program, as two launchers of one player run them): while the first
// is at work in the folder, the second ends at once with the locked message,
// asks the source for nothing and leaves every byte of the folder as it was
// (the first one's partial downloads included); once the first is killed with
// SIGKILL, the next run goes ahead at once and installs the release. A run
// whose lock another took over meanwhile installs nothing more. A folder
// made of links to another gets a lock of its own. Two runs of a player who
// cannot take the lock never write the folder.
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/i18n.h"
#include "platform/file_lock.h"
#include "reliability_fixture.h"
#include "support/player.h"
#include "support/test_server.h"

namespace launcher::testing {
namespace {

using std::chrono::milliseconds;

// Every file under `folder`: its size, modification time and digest.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> files;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    const auto digest = sha256_file(it->path());
    files[it->path().lexically_relative(folder).generic_string()] =
        fmt::format("{} bytes, modified {}.{:09}, {}", info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec,
                    digest ? *digest : "unreadable");
  }
  return files;
}

std::size_t game_file_requests(const TestServer& server) {
  std::size_t count = 0;
  for (const RecordedRequest& request : server.requests()) count += request.path.starts_with("/game/") ? 1 : 0;
  return count;
}

// While `stalling` is set, every game file from `server` stops after its
// first byte: a run sits in its downloads with a partial file for each.
void stall_game_files(TestServer& server, const std::atomic<bool>& stalling) {
  server.set_fault_plan([&](const RecordedRequest& request, std::size_t) -> std::optional<Fault> {
    if (!stalling || request.path.ends_with("/manifest.json") || request.path.ends_with("/manifest.sig")) {
      return std::nullopt;
    }
    Fault stall;
    stall.stall_after = 1;
    stall.stall_for = std::chrono::minutes(10);
    return stall;
  });
}

class FolderLockTest : public ::testing::Test {
 protected:
  // The driver over `pair` from `source`, its events in NAME.log.
  std::unique_ptr<ChildProcess> start_driver(const ReleasePair& pair, const std::string& source,
                                             const std::string& name, const std::vector<std::string>& more = {}) {
    const fs::path appdata = dir_.path() / "appdata";
    std::vector<std::string> args{UPDATE_DRIVER, "--source", source, "--game", pair.game().string(), "--key",
                                  pair.key().public_hex, "--parallel", "4"};
    args.insert(args.end(), more.begin(), more.end());
    return std::make_unique<ChildProcess>(
        args,
        log_of(name), dir_.path() / (name + ".err"),
        std::map<std::string, std::string>{{"APPDATA", appdata.string()}, {"LOCALAPPDATA", appdata.string()}});
  }
  fs::path log_of(const std::string& name) const { return dir_.path() / (name + ".log"); }
  // Whether `run` came to sit in its downloads (stalled by stall_game_files)
  // with a partial file (or two, for a compressed one) for each of four,
  // their first bytes written: the folder stays as it is for a while.
  static bool sits_in_downloads(const ReleasePair& pair, const ChildProcess& run) {
    const auto deadline = Clock::now() + std::chrono::minutes(2);
    while (run.running() && Clock::now() < deadline) {
      if (temporaries_in(pair.game()).size() >= 4) {
        const auto seen = snapshot(pair.game());
        std::this_thread::sleep_for(milliseconds(300));
        if (snapshot(pair.game()) == seen) return true;
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
  }

  TempDir dir_;
};

TEST_F(FolderLockTest, ASecondRunEndsAtOnceAndAKilledHolderLetsTheNextRunIn) {
  const ReleasePair pair(dir_.path(), suite_seed(), Scale{200, 2, 1u << 20});
  std::atomic<bool> stalling{true};
  TestServer server;
  server.serve_folder(pair.source());
  stall_game_files(server, stalling);

  auto holder = start_driver(pair, server.base_url(), "holder");
  ASSERT_TRUE(sits_in_downloads(pair, *holder)) << ::testing::PrintToString(temporaries_in(pair.game())) << "\n"
                                                << read_file(log_of("holder"));
  const auto before = snapshot(pair.game());
  std::this_thread::sleep_for(milliseconds(500));
  ASSERT_EQ(snapshot(pair.game()), before) << "the first run is still changing the folder";
  const std::size_t requests_before = game_file_requests(server);

  const auto second_started = Clock::now();
  auto second = start_driver(pair, server.base_url(), "second");
  const auto second_code = second->wait_for(std::chrono::seconds(60));
  const auto second_ms = std::chrono::duration_cast<milliseconds>(Clock::now() - second_started);
  ASSERT_TRUE(second_code) << "the second run waited instead of ending: " << read_file(log_of("second"));
  EXPECT_EQ(*second_code, 1);
  const std::string second_log = read_file(log_of("second"));
  EXPECT_NE(second_log.find("\tUpdateFailed\t" + tr("ru", "launcherLockedGameFolder") + "\n"), std::string::npos)
      << second_log;
  for (const char* tag : {"\tProgress\t", "\tPatchComplete", "\tLogLine\t"}) {
    EXPECT_EQ(second_log.find(tag), std::string::npos) << tag << " in " << second_log;
  }
  EXPECT_EQ(game_file_requests(server), requests_before) << "the second run asked the source for game data";
  EXPECT_EQ(snapshot(pair.game()), before) << "the second run changed the folder";
  EXPECT_TRUE(holder->running());

  holder->kill_hard();
  stalling = false;
  const auto next_started = Clock::now();
  auto next = start_driver(pair, server.base_url(), "next");
  const auto next_code = next->wait_for(std::chrono::minutes(10));
  const auto next_ms = std::chrono::duration_cast<milliseconds>(Clock::now() - next_started);
  ASSERT_TRUE(next_code) << "the run after the kill did not end";
  const std::string next_log = read_file(log_of("next"));
  EXPECT_EQ(*next_code, 0) << next_log;
  EXPECT_EQ(next_log.find(tr("ru", "launcherLockedGameFolder")), std::string::npos) << next_log;
  const TreeReport report = pair.inspect();
  EXPECT_TRUE(report.complete()) << report.describe();
  EXPECT_TRUE(fs::is_regular_file(pair.game() / kGameFolderLockName));
  figures("folder lock: refused second run ended in {} ms; the run after the SIGKILL installed {} files in {} ms",
          second_ms.count(), report.new_files, next_ms.count());
}

// The player removes the lock file, or the whole game folder, while a run
// downloads, and starts another launcher: that one takes a new lock, removes
// the first one's downloads as stale and installs the release. The first
// run, once its downloads go on, installs nothing more and ends with the
// locked message, never with success; the folder keeps what the second run
// installed. Each run has a server of its own, so the first one's downloads
// stall until the second run is done.
TEST_F(FolderLockTest, ARunWhoseLockWasTakenOverInstallsNothingMore) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& game)> take_over;
  };
  const Case cases[] = {
      {"the lock file removed", [](const fs::path& game) { fs::remove(game / kGameFolderLockName); }},
      {"the game folder removed and made again",
       [](const fs::path& game) {
         const fs::path kept = game.parent_path() / "kept";
         fs::rename(game, kept);
         fs::copy(kept, game, fs::copy_options::recursive);
         fs::remove_all(kept);
       }},
  };
  // Every regular file but the downloads under way.
  const auto installed = [](const fs::path& game) {
    auto files = snapshot(game);
    std::erase_if(files, [](const auto& file) {
      return file.first.ends_with(".download") || file.first.ends_with(".download.zst");
    });
    return files;
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = dir_.path() / fmt::format("case-{}", ++index);
    const ReleasePair pair(root, suite_seed() + index, Scale{20, 4, 400'000});
    std::atomic<bool> stalling{true};
    TestServer slow;
    slow.serve_folder(pair.source());
    stall_game_files(slow, stalling);
    TestServer fast;
    fast.serve_folder(pair.source());

    const std::string first_name = fmt::format("first-{}", index);
    auto first = start_driver(pair, slow.base_url(), first_name, {"--read-timeout", "2"});
    ASSERT_TRUE(sits_in_downloads(pair, *first)) << read_file(log_of(first_name));

    c.take_over(pair.game());
    const std::string second_name = fmt::format("second-{}", index);
    auto second = start_driver(pair, fast.base_url(), second_name);
    const auto second_code = second->wait_for(std::chrono::minutes(5));
    ASSERT_TRUE(second_code) << "the second run did not end";
    ASSERT_EQ(*second_code, 0) << read_file(log_of(second_name));
    ASSERT_TRUE(pair.inspect().complete()) << pair.inspect().describe();
    const auto after_second = installed(pair.game());

    stalling = false;
    const auto first_code = first->wait_for(std::chrono::minutes(5));
    ASSERT_TRUE(first_code) << "the first run did not end";
    const std::string first_log = read_file(log_of(first_name));
    EXPECT_EQ(*first_code, 1) << first_log;
    EXPECT_NE(first_log.find("\tUpdateFailed\t" + tr("ru", "launcherLockedGameFolder") + "\n"), std::string::npos)
        << first_log;
    EXPECT_EQ(first_log.find("\tPatchComplete"), std::string::npos) << first_log;
    EXPECT_EQ(first_log.find("\tFileFinished\t"), std::string::npos) << "the first run installed a file: " << first_log;
    EXPECT_EQ(installed(pair.game()), after_second) << "the first run changed what the second installed";
  }
}

// A game folder copied as a tree of symbolic links (`cp -rs`, as stow and
// some prefix set-ups make them) brings the lock file as a link to the
// original folder's, which another launcher may be holding: the run gives
// the copy a lock file of its own, installs the release there, and leaves
// every byte of the original folder as it was.
TEST_F(FolderLockTest, AFolderOfLinksIsUpdatedWithALockOfItsOwn) {
  const fs::path original = dir_.path() / "original";
  const ReleasePair pair(dir_.path(), suite_seed(), Scale{60, 1, 1u << 18}, dir_.path() / "linked");
  fs::rename(pair.game(), original);
  const auto held = platform::try_lock_file(original / kGameFolderLockName);
  ASSERT_TRUE(held) << "the original folder's own launcher";
  const std::string copy = fmt::format("cp -rs '{}' '{}'", original.string(), pair.game().string());
  ASSERT_EQ(std::system(copy.c_str()), 0) << copy;
  ASSERT_TRUE(fs::is_symlink(pair.game() / kGameFolderLockName));
  const auto before = snapshot(original);

  TestServer server;
  server.serve_folder(pair.source());
  auto run = start_driver(pair, server.base_url(), "linked");
  const auto code = run->wait_for(std::chrono::minutes(10));
  ASSERT_TRUE(code) << "the run did not end";
  const std::string log = read_file(log_of("linked"));
  EXPECT_EQ(*code, 0) << log;
  const TreeReport report = pair.inspect();
  EXPECT_TRUE(report.complete()) << report.describe();
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(pair.game() / kGameFolderLockName)));
  EXPECT_EQ(snapshot(original), before) << "the run changed the original folder";
  EXPECT_FALSE(platform::try_lock_file(original / kGameFolderLockName)) << "the original's lock is still held";
}

// Two launchers of a player who cannot take the game folder's lock, started
// on one folder at once, each as that player: neither writes a byte there
// (the clean-up of stale downloads included). Each ends before its first
// write with the lock's message, which names the lock file and what to do;
// once that is done, a run updates the folder. Without the lock, the two
// would write the same temporary files at once, and one could report
// success over a file with wrong bytes.
TEST_F(FolderLockTest, TwoRunsOfAPlayerWithoutTheLockNeverWriteTheFolder) {
  const Player player = the_player();
  ::chmod(dir_.path().c_str(), 0755);
  // The driver where the player may start it, whatever folder the build is in.
  const fs::path driver = dir_.path() / "update_driver";
  fs::copy_file(UPDATE_DRIVER, driver);
  ::chmod(driver.c_str(), 0755);
  struct Case {
    const char* name;
    bool needs_another_user;
    // Gives the folder its owners and modes.
    std::function<void(const fs::path& game)> prepare;
    const char* key;
    const char* error;
    // What the message asks for, done by whoever may.
    std::function<void(const fs::path& game)> cure;
  };
  const auto lock_of = [](const fs::path& game) { return game / kGameFolderLockName; };
  const Case cases[] = {
      {"a shared folder with another user's link under the lock's name", true,
       [&](const fs::path& game) {
         ASSERT_TRUE(give_to(player, game));
         ASSERT_EQ(::lchown(game.c_str(), 0, 0), 0);
         ::chmod(game.c_str(), 01777);
         fs::create_symlink("/etc/hostname", lock_of(game));
       },
       "launcherGameFolderLockDenied", "Operation not permitted",
       [&](const fs::path& game) { fs::remove(lock_of(game)); }},
      {"their own folder they may write but not list, their own link under the lock's name", false,
       [&](const fs::path& game) {
         fs::create_symlink("/etc/hostname", lock_of(game));
         ASSERT_TRUE(give_to(player, game));
         ::chmod(game.c_str(), 0300);
       },
       "launcherGameFolderLockRefused", "Permission denied",
       [&](const fs::path& game) { fs::remove(lock_of(game)); }},
      {"a folder they may not write with a lock file they may not open, its subfolders theirs", false,
       [&](const fs::path& game) {
         for (const auto& entry : fs::directory_iterator(game)) ASSERT_TRUE(give_to(player, entry.path()));
         std::FILE* lock = std::fopen(lock_of(game).c_str(), "w");
         ASSERT_NE(lock, nullptr);
         std::fclose(lock);
         ::chmod(lock_of(game).c_str(), 0);
         ::chmod(game.c_str(), 0555);
       },
       "launcherGameFolderLockDenied", "Permission denied",
       [&](const fs::path& game) { ::chmod(lock_of(game).c_str(), 0644); }},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = dir_.path() / fmt::format("case-{}", ++index);
    if (c.needs_another_user && !player.another_user_exists) {
      std::cout << "not run without a second user (run the tests as root): " << c.name << "\n";
      continue;
    }
    const ReleasePair pair(root, suite_seed() + index, Scale{40, 2, 300'000});
    const fs::path home = root / "home";
    fs::create_directories(home);
    ASSERT_TRUE(give_to(player, home));
    c.prepare(pair.game());
    const fs::path lock = lock_of(pair.game());
    struct stat lock_before {};
    ASSERT_EQ(::lstat(lock.c_str(), &lock_before), 0);
    // The folder is looked into with its owner's every right (a test that
    // runs as the player may not list it otherwise), then left as it was.
    const auto looked_into = [&](const auto& look) {
      struct stat folder {};
      EXPECT_EQ(::stat(pair.game().c_str(), &folder), 0);
      ::chmod(pair.game().c_str(), folder.st_mode | S_IRWXU);
      const auto seen = look();
      ::chmod(pair.game().c_str(), folder.st_mode & 07777);
      return seen;
    };
    const auto before = looked_into([&] { return snapshot(pair.game()); });

    TestServer server;
    server.serve_folder(pair.source());
    const auto start = [&](const std::string& name) {
      std::vector<std::string> args = as_player(player);
      args.insert(args.end(), {driver.string(), "--source", server.base_url(), "--game", pair.game().string(),
                               "--key", pair.key().public_hex, "--parallel", "4"});
      std::map<std::string, std::string> env;
      for (const char* variable :
           {"HOME", "APPDATA", "LOCALAPPDATA", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
        env[variable] = home.string();
      }
      return std::make_unique<ChildProcess>(args, root / (name + ".log"), root / (name + ".err"), env);
    };
    std::unique_ptr<ChildProcess> runs[] = {start("first"), start("second")};
    const std::string message = tr("ru", c.key, {{"path", lock.string()}, {"error", c.error}});
    for (int i = 0; i < 2; ++i) {
      const std::string name = i == 0 ? "first" : "second";
      const auto code = runs[i]->wait_for(std::chrono::minutes(5));
      ASSERT_TRUE(code) << name << " did not end";
      const std::string log = read_file(root / (name + ".log"));
      EXPECT_EQ(*code, 1) << name << ": " << log << read_file(root / (name + ".err"));
      EXPECT_NE(log.find("\tUpdateFailed\t" + message + "\n"), std::string::npos) << name << ": " << log;
      EXPECT_EQ(log.find("\tFileStarted\t"), std::string::npos) << name << " downloaded: " << log;
      EXPECT_EQ(log.find("\tLogLine\tУдалены старые временные файлы"), std::string::npos) << name << ": " << log;
    }
    EXPECT_EQ(looked_into([&] { return snapshot(pair.game()); }), before) << "a run changed the folder";
    struct stat lock_after {};
    ASSERT_EQ(::lstat(lock.c_str(), &lock_after), 0);
    EXPECT_EQ(lock_after.st_ino, lock_before.st_ino) << "the lock file's name holds something new";
    EXPECT_TRUE(looked_into([&] { return pair.untouched(); }));

    c.cure(pair.game());
    auto cured = start("cured");
    const auto code = cured->wait_for(std::chrono::minutes(5));
    ASSERT_TRUE(code) << "the run after the cure did not end";
    EXPECT_EQ(*code, 0) << read_file(root / "cured.log") << read_file(root / "cured.err");
    const TreeReport report = looked_into([&] { return pair.inspect(); });
    EXPECT_TRUE(report.complete()) << report.describe();
    ::chmod(pair.game().c_str(), 0755);
  }
}

}  // namespace
}  // namespace launcher::testing
