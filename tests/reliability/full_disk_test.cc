// A full disk: the game folder (and the per-user folder) on a small tmpfs
// that the new release does not fit on. The update ends with a clear error
// and every file of the old installation intact; a run killed on the full
// disk leaves temporaries that the next run, once there is room, removes
// before it completes. Mounting needs a mount namespace of its own
// (`unshare -m`, CAP_SYS_ADMIN); without one the test is skipped.
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "reliability_fixture.h"
#include "support/test_server.h"

namespace launcher::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kInnerRoot = "RELIABILITY_FULL_DISK_ROOT";
constexpr const char* kNoSpace = "No space left on device";

uint64_t page_rounded(uint64_t bytes) { return (bytes + 4095) / 4096 * 4096; }

bool any_line_has(const JobRun& run, std::string_view text) { return run.count_lines(text) > 0; }

std::string mount_error(const char* what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// Runs inside the mount namespace that the outer test made; does nothing
// unless that test started it.
TEST(FullDiskInner, DISABLED_InsideItsOwnMountNamespace) {
  const char* root_text = std::getenv(kInnerRoot);
  if (root_text == nullptr) GTEST_SKIP() << "started only by FullDiskTest";
  const fs::path root = root_text;
  const fs::path disk = root / "disk";
  fs::create_directories(disk / "game");

  // The release's files are made on the real disk, then the tmpfs goes over
  // the folder with room for the old installation and 4 MB more: not enough
  // for the temporary of a new 8 MB file.
  const ReleasePair pair(root, suite_seed(), Scale{60, 2, 8u << 20}, disk / "game");
  uint64_t old_bytes = 0;
  for (const auto& [path, content] : pair.releases().old_release) old_bytes += page_rounded(content.size());
  const uint64_t size = old_bytes + (4u << 20);
  ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << mount_error("private mounts");
  if (::mount("reliability", disk.c_str(), "tmpfs", 0, fmt::format("size={},mode=0755", size).c_str()) != 0) {
    GTEST_SKIP() << mount_error("cannot mount a tmpfs");
  }
  fs::create_directories(disk / "game");
  fs::create_directories(disk / "appdata");
  PerUserFolder per_user(disk / "appdata");
  pair.install_old();

  TestServer server;
  server.serve_folder(pair.source());
  struct Source {
    const char* name;
    std::string address;
  };
  const std::vector<Source> sources = {{"from a web server", server.base_url()},
                                       {"from a local folder", pair.source().string()}};
  std::size_t given_up = 0;
  for (const Source& source : sources) {
    SCOPED_TRACE(source.name);
    const JobRun run = run_job(pair.setup(source.address));
    EXPECT_THAT(run.error(), StartsWith("Не удалось скачать "));
    EXPECT_EQ(run.patch_completes(), 0U);
    EXPECT_TRUE(any_line_has(run, kNoSpace)) << "the journal names the full disk";
    const TreeReport report = pair.inspect();
    EXPECT_TRUE(report.sound()) << report.describe();
    EXPECT_GE(report.old.size(), 1U) << report.describe();
    given_up += run.count_lines("больше не ставится в очередь");
  }

  // A run killed while it fills the disk leaves its temporaries behind.
  const fs::path log = root / "driver.log";
  std::size_t left = 0;
  {
    ChildProcess driver({UPDATE_DRIVER, "--source", server.base_url(), "--game", pair.game().string(), "--key",
                         pair.key().public_hex},
                        log, root / "driver.err",
                        {{"APPDATA", (disk / "appdata").string()}, {"LOCALAPPDATA", (disk / "appdata").string()}});
    const auto deadline = Clock::now() + std::chrono::minutes(2);
    while (Clock::now() < deadline && driver.running()) {
      struct statvfs disk_state {};
      if (::statvfs(disk.c_str(), &disk_state) == 0 && disk_state.f_bavail * disk_state.f_frsize < (256u << 10) &&
          !temporaries_in(pair.game()).empty()) {
        break;
      }
      (void)driver.wait_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(driver.running()) << "the run ended before the disk was full: " << read_file(log);
    driver.kill_hard();
    left = temporaries_in(pair.game()).size();
    EXPECT_GE(left, 1U);
  }

  // With room again, the next run removes them first and completes.
  ASSERT_EQ(::mount(nullptr, disk.c_str(), nullptr, MS_REMOUNT, "size=256m"), 0) << mount_error("cannot grow the tmpfs");
  const JobRun run = run_job(pair.setup(server.base_url()));
  EXPECT_TRUE(run.completed()) << run.error();
  EXPECT_TRUE(any_line_has(run, fmt::format("Удалены старые временные файлы: {}", left)));
  const TreeReport report = pair.inspect();
  EXPECT_TRUE(report.complete()) << report.describe();
  figures("full disk: a {:.1f} MB tmpfs under an old installation of {:.1f} MB; two updates (web server, local "
          "folder) ended in the summary error after giving up {} files, naming \"{}\", with no old file damaged; "
          "a run killed on the full disk left {} temporaries, removed by the next run, which completed",
          static_cast<double>(size) / 1e6, static_cast<double>(old_bytes) / 1e6, given_up, kNoSpace, left);
  ASSERT_EQ(::umount(disk.c_str()), 0) << mount_error("umount");
}

TEST(FullDiskTest, ClearErrorOldFilesIntactTemporariesCleanedByTheNextRun) {
  TempDir dir;
  const MountNamespaceRun run = run_in_mount_namespace(dir.path(), "FullDiskInner", kInnerRoot);
  if (!run.unavailable.empty()) GTEST_SKIP() << "for a tmpfs: " << run.unavailable;
  const std::string& output = run.output;
  for (std::size_t start = 0; start < output.size();) {
    const std::size_t end = std::min(output.find('\n', start), output.size());
    if (output.compare(start, 10, "[figures] ") == 0) std::printf("%s\n", output.substr(start, end - start).c_str());
    start = end + 1;
  }
  if (run.skipped()) GTEST_SKIP() << "inside the namespace: " << output;
  EXPECT_EQ(run.code, std::optional<int>(0)) << output << run.error;
}

}  // namespace
}  // namespace launcher::testing
