// Game folders that are not the player's alone, each update a job in a
// process of its own as the user who runs it: a folder of root's that the
// player may read but not write, and a read-only mount, end the update at
// once with the message that says what to do, after no request for a game
// file; another user's failed update in a shared sticky folder leaves
// nothing that blocks the owner's next one; a client that root installed is
// one that every user may start. The read-only mount needs a mount
// namespace of its own (`unshare -m`, CAP_SYS_ADMIN); without one that case
// is skipped.
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/i18n.h"
#include "reliability_fixture.h"
#include "support/player.h"
#include "support/test_server.h"

namespace launcher::testing {
namespace {

constexpr const char* kInnerRoot = "RELIABILITY_READ_ONLY_ROOT";

// Requests for game files, the manifest and its signature aside.
std::size_t game_file_requests(const TestServer& server) {
  std::size_t count = 0;
  for (const RecordedRequest& request : server.requests()) {
    count += request.path.starts_with("/game/") && !request.path.starts_with("/game/manifest") ? 1 : 0;
  }
  return count;
}

// The message of a folder that refuses the update's writes.
std::string refusal(const fs::path& game, const char* error) {
  return tr("ru", "launcherGameFolderNotWritable", {{"path", game.string()}, {"error", error}});
}

// Two releases of a few files at the top of the game folder (the client
// among them), published in a source folder; the game folder holds the old
// one.
class SmallRelease {
 public:
  SmallRelease(const fs::path& root, const Tree& old_release, const Tree& new_release)
      : root_(root), old_(digests_of(old_release)), new_(digests_of(new_release)) {
    write_tree(root / "release", new_release);
    key_ = make_key(root / "key.pem");
    publish_release(root, root / "release", source(), "2.0", key_);
    fs::create_directories(game());
    write_tree(game(), old_release);
  }

  [[nodiscard]] fs::path source() const { return root_ / "source"; }
  [[nodiscard]] fs::path game() const { return root_ / "game"; }
  [[nodiscard]] TreeReport inspect() const { return inspect_tree(game(), old_, new_); }
  [[nodiscard]] bool untouched() const { return inspect_tree(game(), {}, old_).complete(); }

  // The driver over the game folder from `source`, run as `user` (root when
  // none) with umask `mask`; its events in NAME.log.
  [[nodiscard]] std::unique_ptr<ChildProcess> start(const std::string& source, const std::string& name,
                                                    const std::optional<Player>& user, const char* mask = "022") {
    const fs::path home = root_ / ("home-" + name);
    fs::create_directories(home);
    if (user) {
      EXPECT_TRUE(give_to(*user, home));
    }
    std::vector<std::string> args = user ? as_player(*user) : std::vector<std::string>{};
    args.insert(args.end(), {"/bin/sh", "-c", fmt::format("umask {} && exec \"$@\"", mask), "driver", driver().string(),
                             "--source", source, "--game", game().string(), "--key", key_.public_hex, "--parallel",
                             "4"});
    std::map<std::string, std::string> env;
    for (const char* variable : {"HOME", "APPDATA", "LOCALAPPDATA", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
      env[variable] = home.string();
    }
    return std::make_unique<ChildProcess>(args, log_of(name), root_ / (name + ".err"), env);
  }
  // Runs the driver to its end; its exit code and its events.
  std::pair<int, std::string> run(const std::string& source, const std::string& name,
                                  const std::optional<Player>& user, const char* mask = "022") {
    auto child = start(source, name, user, mask);
    const auto code = child->wait_for(std::chrono::minutes(5));
    EXPECT_TRUE(code) << name << " did not end";
    return {code.value_or(-1), read_file(log_of(name)) + read_file(root_ / (name + ".err"))};
  }

 private:
  [[nodiscard]] fs::path log_of(const std::string& name) const { return root_ / (name + ".log"); }
  // The driver where every user may start it, whatever folder the build is in.
  fs::path driver() {
    const fs::path copy = root_ / "update_driver";
    if (!fs::exists(copy)) {
      fs::copy_file(UPDATE_DRIVER, copy);
      ::chmod(copy.c_str(), 0755);
    }
    return copy;
  }

  fs::path root_;
  Digests old_;
  Digests new_;
  KeyFiles key_;
};

// A few files at the top of the folder, and with `client` the game client
// in its subfolder.
Tree release_of(uint64_t seed, bool client = true) {
  std::mt19937_64 rng(seed);
  Tree tree = {{"a.pak", random_bytes(rng, 300'000)},
               {"b.pak", random_bytes(rng, 200'000)},
               {"c.cfg", random_bytes(rng, 5'000)}};
  if (client) tree["system/qx.exe"] = fmt::format("#!/bin/sh\necho started {}\n", seed);
  return tree;
}

// The run ended with the folder's message, having asked for a game file at
// most once and changed nothing.
void expect_refused_at_once(const SmallRelease& release, const TestServer& server, const std::pair<int, std::string>& run,
                            const char* error, const char* folder) {
  const auto& [code, log] = run;
  EXPECT_EQ(code, 1) << log;
  EXPECT_NE(log.find("\tUpdateFailed\t" + refusal(release.game(), error) + "\n"), std::string::npos) << log;
  const std::size_t requests = game_file_requests(server);
  EXPECT_LE(requests, 1U) << log;
  EXPECT_TRUE(release.untouched());
  EXPECT_TRUE(temporaries_in(release.game()).empty());
  figures("{}: the update ended with the folder's message after {} requests for game files", folder, requests);
}

class SharedFolderTest : public ::testing::Test {
 protected:
  SharedFolderTest() { ::chmod(dir_.path().c_str(), 0755); }
  TempDir dir_;
  Player player_ = the_player();
};

// After an administrator's install the folder and its lock file are root's,
// readable by all: the player's update asks for no game file and ends at
// once with the folder's message; a current game there is still checked.
TEST_F(SharedFolderTest, AFolderOfRootsEndsTheUpdateAtOnceWithWhatToDo) {
  if (!player_.another_user_exists) GTEST_SKIP() << "needs the tests to run as root, the folder's owner";
  SmallRelease release(dir_.path(), release_of(1), release_of(2));
  std::ofstream(release.game() / kGameFolderLockName).flush();
  ::chmod((release.game() / kGameFolderLockName).c_str(), 0644);
  TestServer server;
  server.serve_folder(release.source());

  expect_refused_at_once(release, server, release.run(server.base_url(), "player", player_), "Permission denied",
                         "a folder of root's");

  const auto [updated, admin_log] = release.run(server.base_url(), "admin", std::nullopt);
  ASSERT_EQ(updated, 0) << admin_log;
  const auto [current, current_log] = release.run(server.base_url(), "current", player_);
  EXPECT_EQ(current, 0) << "a current game is checked as ever: " << current_log;
  EXPECT_TRUE(release.inspect().complete()) << release.inspect().describe();
}

// Runs inside the mount namespace that the outer test made; does nothing
// unless that test started it.
TEST(ReadOnlyMountInner, DISABLED_InsideItsOwnMountNamespace) {
  const char* root_text = std::getenv(kInnerRoot);
  if (root_text == nullptr) GTEST_SKIP() << "started only by SharedFolderTest";
  const fs::path root = root_text;
  SmallRelease release(root, release_of(3), release_of(4));
  std::ofstream(release.game() / kGameFolderLockName).flush();
  ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  const fs::path game_folder = release.game();
  const char* game = game_folder.c_str();
  if (::mount(game, game, nullptr, MS_BIND, nullptr) != 0 ||
      ::mount(nullptr, game, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
    GTEST_SKIP() << "cannot mount the game folder read-only: " << std::strerror(errno);
  }
  TestServer server;
  server.serve_folder(release.source());
  expect_refused_at_once(release, server, release.run(server.base_url(), "root", std::nullopt),
                         "Read-only file system", "a read-only mount");
  EXPECT_EQ(::umount(game), 0) << std::strerror(errno);
}

TEST_F(SharedFolderTest, AReadOnlyMountEndsTheUpdateAtOnceWithWhatToDo) {
  const MountNamespaceRun run = run_in_mount_namespace(dir_.path(), "ReadOnlyMountInner", kInnerRoot);
  if (!run.unavailable.empty()) GTEST_SKIP() << run.unavailable;
  if (run.skipped()) GTEST_SKIP() << "inside the namespace: " << run.output;
  EXPECT_EQ(run.code, std::optional<int>(0)) << run.output << run.error;
}

// In a sticky folder that every user may write, only a file's owner may
// replace it: another user's update fails there, and leaves nothing that
// stands in the way of the owner's next update.
TEST_F(SharedFolderTest, AnotherUsersFailedUpdateInAStickyFolderLeavesNothingInTheOwnersWay) {
  if (!player_.another_user_exists) GTEST_SKIP() << "needs the tests to run as root, to be two users";
  const Player& owner = player_;
  const Player other{60001, 60001, true};
  // Every file at the top of the folder, where the other user may make the
  // temporaries but not replace the owner's files.
  SmallRelease release(dir_.path(), release_of(5, false), release_of(6, false));
  std::ofstream(release.game() / kGameFolderLockName).flush();
  for (const auto& entry : fs::directory_iterator(release.game())) ASSERT_TRUE(give_to(owner, entry.path()));
  ::chmod(release.game().c_str(), 01777);
  TestServer server;
  server.serve_folder(release.source());

  const auto [code, log] = release.run(server.base_url(), "other", other);
  EXPECT_EQ(code, 1) << log;
  EXPECT_NE(log.find("\tUpdateFailed\t" + refusal(release.game(), "Operation not permitted") + "\n"),
            std::string::npos)
      << log;
  EXPECT_TRUE(release.untouched());
  EXPECT_EQ(temporaries_in(release.game()), std::vector<std::string>{});

  const auto [owners, owners_log] = release.run(server.base_url(), "owner", owner);
  EXPECT_EQ(owners, 0) << owners_log;
  EXPECT_TRUE(release.inspect().complete()) << release.inspect().describe();
}

// An administrator's install (umask 022) gives the client the execute bits
// of everyone who may read it, so another user may start it.
TEST_F(SharedFolderTest, AClientThatRootInstalledIsStartedByAnotherUser) {
  if (!player_.another_user_exists) GTEST_SKIP() << "needs the tests to run as root, to be two users";
  SmallRelease release(dir_.path(), {}, release_of(7));
  TestServer server;
  server.serve_folder(release.source());
  const auto [code, log] = release.run(server.base_url(), "admin", std::nullopt, "022");
  ASSERT_EQ(code, 0) << log;
  const fs::path client = release.game() / "system" / "qx.exe";
  struct stat installed {};
  ASSERT_EQ(::stat(client.c_str(), &installed), 0);
  EXPECT_EQ(installed.st_mode & 07777, 0755U);

  std::vector<std::string> args = as_player(player_);
  args.push_back(client.string());
  ChildProcess started(args, dir_.path() / "client.out", dir_.path() / "client.err");
  EXPECT_EQ(started.wait_for(std::chrono::minutes(1)), std::optional<int>(0)) << read_file(dir_.path() / "client.err");
  EXPECT_EQ(read_file(dir_.path() / "client.out"), "started 7\n");
}

// A player deletes the lock file while an update runs (told that another
// launcher is at work) and starts a second one: that one takes a lock of
// its own and removes the first one's temporaries as stale, then writes its
// own under the same names. The first never installs those: no run ends in
// success over a file that is not the release's.
TEST_F(SharedFolderTest, ARunWhoseTemporariesAnotherRunReplacedInstallsNoneOfThem) {
  std::mt19937_64 rng(8);
  Tree old_release;
  Tree new_release;
  for (int i = 0; i < 4; ++i) {
    old_release[fmt::format("f{}.pak", i)] = random_bytes(rng, 400'000);
    new_release[fmt::format("f{}.pak", i)] = random_bytes(rng, 400'000);
  }
  SmallRelease release(dir_.path(), old_release, new_release);
  TestServer server;
  server.serve_folder(release.source());
  // About 50 kB/s a file: each run is at work for some seconds.
  server.set_fault_plan([](const RecordedRequest& request, std::size_t) -> std::optional<Fault> {
    if (!request.path.ends_with(".pak")) return std::nullopt;
    Fault slow;
    slow.chunk_size = 10'000;
    slow.chunk_delay = std::chrono::milliseconds(200);
    return slow;
  });

  auto first = release.start(server.base_url(), "first", std::nullopt);
  const auto deadline = Clock::now() + std::chrono::minutes(2);
  while (Clock::now() < deadline && first->running() && temporaries_in(release.game()).empty()) {
    (void)first->wait_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(first->running()) << "the first run ended before it downloaded";
  fs::remove(release.game() / kGameFolderLockName);
  auto second = release.start(server.base_url(), "second", std::nullopt);

  const auto first_code = first->wait_for(std::chrono::minutes(5));
  const auto second_code = second->wait_for(std::chrono::minutes(5));
  ASSERT_TRUE(first_code && second_code) << "a run did not end";
  const std::string first_log = read_file(dir_.path() / "first.log");
  const TreeReport report = release.inspect();
  EXPECT_TRUE(report.sound()) << report.describe() << first_log;
  EXPECT_EQ(*first_code, 1) << "the first run ended well over the second one's files: " << first_log;
  EXPECT_EQ(first_log.find("\tPatchComplete"), std::string::npos) << first_log;
  const std::size_t failed = first_log.find("\tUpdateFailed\t");
  figures("the lock file removed under a run: it ended with \"{}\", the second run with exit code {}",
          failed == std::string::npos ? std::string("no failure")
                                      : first_log.substr(failed + 14, first_log.find('\n', failed) - failed - 14),
          *second_code);
  if (*second_code == 0) {
    EXPECT_TRUE(report.complete()) << report.describe();
  }
}

}  // namespace
}  // namespace launcher::testing
