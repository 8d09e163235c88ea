// Two update jobs on one game folder, each in a process of its own (the
// driver program, as two launchers of one player run them): while the first
// is at work in the folder, the second ends at once with the locked message,
// asks the source for nothing and leaves every byte of the folder as it was
// (the first one's partial downloads included); once the first is killed with
// SIGKILL, the next run goes ahead at once and installs the release. A folder
// made of links to another gets a lock of its own.
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/i18n.h"
#include "platform/file_lock.h"
#include "reliability_fixture.h"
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

class FolderLockTest : public ::testing::Test {
 protected:
  // The driver over `pair` from `source`, its events in NAME.log.
  std::unique_ptr<ChildProcess> start_driver(const ReleasePair& pair, const std::string& source,
                                             const std::string& name) {
    const fs::path appdata = dir_.path() / "appdata";
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{UPDATE_DRIVER, "--source", source, "--game", pair.game().string(), "--key",
                                 pair.key().public_hex, "--parallel", "4"},
        log_of(name), dir_.path() / (name + ".err"),
        std::map<std::string, std::string>{{"APPDATA", appdata.string()}, {"LOCALAPPDATA", appdata.string()}});
  }
  fs::path log_of(const std::string& name) const { return dir_.path() / (name + ".log"); }

  TempDir dir_;
};

TEST_F(FolderLockTest, ASecondRunEndsAtOnceAndAKilledHolderLetsTheNextRunIn) {
  const ReleasePair pair(dir_.path(), suite_seed(), Scale{200, 2, 1u << 20});
  // While set, every game file stops after its first byte: the first run sits
  // in its downloads with a partial file for each.
  std::atomic<bool> stalling{true};
  TestServer server;
  server.serve_folder(pair.source());
  server.set_fault_plan([&](const RecordedRequest& request, std::size_t) -> std::optional<Fault> {
    if (!stalling || request.path.ends_with("/manifest.json") || request.path.ends_with("/manifest.sig")) {
      return std::nullopt;
    }
    Fault stall;
    stall.stall_after = 1;
    stall.stall_for = std::chrono::minutes(10);
    return stall;
  });

  auto holder = start_driver(pair, server.base_url(), "holder");
  // A partial file (or two, for a compressed one) for each of the four downloads.
  const auto partial_downloads = [&] { return temporaries_in(pair.game()).size() >= 4; };
  const auto deadline = Clock::now() + std::chrono::minutes(2);
  while (!partial_downloads() && holder->running() && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_TRUE(partial_downloads()) << ::testing::PrintToString(temporaries_in(pair.game())) << "\n"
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

}  // namespace
}  // namespace launcher::testing
