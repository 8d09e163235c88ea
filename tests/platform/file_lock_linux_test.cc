// The lock file on Linux: one holder at a time across processes, let go by
// the system when the holder is killed, never handed to a started program,
// a link under the name replaced, never followed, and nothing else but a
// regular file under the name ever locked.
#include "platform/file_lock.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

extern char** environ;

namespace launcher::platform {
namespace {

namespace fs = std::filesystem;

LockFailure failure_of(const std::expected<FileLock, LockError>& lock) {
  return lock ? LockFailure::Refused : lock.error().failure;
}

// A holder in a process of its own (forked: this test binary runs no other
// threads): it takes the lock, tells through a pipe whether it got it, and
// waits to be killed.
class HolderProcess {
 public:
  explicit HolderProcess(const fs::path& path) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(pipe_fds[0]);
      auto lock = try_lock_file(path);
      const char held = lock ? '1' : '0';
      (void)::write(pipe_fds[1], &held, 1);
      for (;;) ::pause();
    }
    ::close(pipe_fds[1]);
    char held = '0';
    if (pid_ > 0 && ::read(pipe_fds[0], &held, 1) == 1) held_ = held == '1';
    ::close(pipe_fds[0]);
  }
  HolderProcess(const HolderProcess&) = delete;
  HolderProcess& operator=(const HolderProcess&) = delete;
  ~HolderProcess() { kill(); }

  [[nodiscard]] bool held() const { return held_; }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

TEST(FileLockTest, OneHolderAtATimeAcrossProcessesAndAKilledOneLetsGo) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "folder.lock";

  HolderProcess holder(path);
  ASSERT_TRUE(holder.held());
  EXPECT_EQ(failure_of(try_lock_file(path)), LockFailure::Busy);

  holder.kill();
  auto lock = try_lock_file(path);
  ASSERT_TRUE(lock) << lock.error().error.message();
  EXPECT_TRUE(lock->is_held());
  EXPECT_EQ(fs::file_size(path), 0U);

  // Held here now: another process cannot have it, and gets it once this
  // one lets go.
  EXPECT_FALSE(HolderProcess(path).held());
  lock->release();
  EXPECT_FALSE(lock->is_held());
  EXPECT_TRUE(HolderProcess(path).held());
  EXPECT_TRUE(fs::exists(path)) << "letting go keeps the file";
}

TEST(FileLockTest, TwoTakersInOneProcessStillExcludeEachOther) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "folder.lock";
  auto first = try_lock_file(path);
  ASSERT_TRUE(first);
  EXPECT_EQ(failure_of(try_lock_file(path)), LockFailure::Busy);
  FileLock moved = std::move(*first);
  EXPECT_EQ(failure_of(try_lock_file(path)), LockFailure::Busy) << "a moved lock is still held";
  moved = FileLock();
  EXPECT_TRUE(try_lock_file(path));
}

TEST(FileLockTest, AProgramStartedWhileItIsHeldDoesNotKeepIt) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "folder.lock";
  auto lock = try_lock_file(path);
  ASSERT_TRUE(lock);

  // As the game client is started at the end of an update.
  pid_t child = -1;
  char sleep_program[] = "/bin/sleep";
  char seconds[] = "60";
  char* argv[] = {sleep_program, seconds, nullptr};
  ASSERT_EQ(::posix_spawn(&child, argv[0], nullptr, nullptr, argv, environ), 0);
  lock->release();
  EXPECT_TRUE(try_lock_file(path)) << "the started program holds the lock";
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
}

TEST(FileLockTest, ReleasingWithTheFileRemovesOnlyItsOwnFile) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "staging.lock";
  auto lock = try_lock_file(path);
  ASSERT_TRUE(lock);
  lock->release_removing_file();
  EXPECT_FALSE(lock->is_held());
  EXPECT_FALSE(fs::exists(path));

  auto again = try_lock_file(path);
  ASSERT_TRUE(again) << "a new file is made under the name";
  EXPECT_TRUE(fs::exists(path));
  // The name now belongs to another file (put there by someone else): it
  // stays when this lock lets go.
  fs::rename(path, dir.path() / "moved.lock");
  dir.write("staging.lock", "");
  again->release_removing_file();
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(fs::exists(dir.path() / "moved.lock"));
}

TEST(FileLockTest, ALinkUnderTheNameIsReplacedAndNothingElseButARegularFileIsLocked) {
  testing::TempDir dir;
  const fs::path victim = dir.write("victim.txt", "the player's own file");
  fs::create_directory(dir.path() / "their folder");
  fs::create_symlink(victim, dir.path() / "link.lock");
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling.lock");
  fs::create_directory_symlink(dir.path() / "their folder", dir.path() / "folder link.lock");
  fs::create_directory(dir.path() / "folder.lock");
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.lock").c_str(), 0644), 0);

  // A link is never followed: it goes, and a lock file of its own takes
  // its name.
  for (const char* name : {"link.lock", "dangling.lock", "folder link.lock"}) {
    SCOPED_TRACE(name);
    const fs::path path = dir.path() / name;
    const auto lock = try_lock_file(path);
    ASSERT_TRUE(lock);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    EXPECT_EQ(failure_of(try_lock_file(path)), LockFailure::Busy);
  }
  EXPECT_EQ(testing::read_file(victim), "the player's own file");
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere")) << "a dangling link is not created through";
  EXPECT_TRUE(fs::is_empty(dir.path() / "their folder"));

  for (const char* name : {"folder.lock", "pipe.lock"}) {
    EXPECT_EQ(failure_of(try_lock_file(dir.path() / name)), LockFailure::Refused) << name;
  }
  EXPECT_TRUE(fs::is_directory(dir.path() / "folder.lock"));

  // A hard link is a regular file: locked, read only, never written.
  fs::create_hard_link(victim, dir.path() / "hard.lock");
  EXPECT_TRUE(try_lock_file(dir.path() / "hard.lock"));
  EXPECT_EQ(testing::read_file(victim), "the player's own file");
}

// Takers that find a link under the name at the same moment: each may
// remove the link, but none removes the lock file another made after it,
// so exactly one of them holds the lock.
TEST(FileLockTest, TakersReplacingOneLinkTogetherGiveOneHolder) {
  testing::TempDir dir;
  const fs::path victim = dir.write("victim.txt", "elsewhere");
  const fs::path path = dir.path() / "shared.lock";
  constexpr int kTakers = 6;
  for (int round = 0; round < 200; ++round) {
    fs::remove(path);
    fs::create_symlink(victim, path);
    std::atomic<int> ready{0};
    std::vector<std::expected<FileLock, LockError>> locks;
    for (int i = 0; i < kTakers; ++i) locks.emplace_back(std::unexpected(LockError{}));
    {
      std::vector<std::jthread> takers;
      for (int i = 0; i < kTakers; ++i) {
        takers.emplace_back([&, i] {
          ++ready;
          while (ready.load() < kTakers) {
          }
          locks[i] = try_lock_file(path);
        });
      }
    }
    int held = 0;
    for (const auto& lock : locks) {
      if (lock) {
        ++held;
      } else {
        EXPECT_EQ(lock.error().failure, LockFailure::Busy) << lock.error().error.message();
      }
    }
    ASSERT_EQ(held, 1) << "round " << round;
  }
  EXPECT_EQ(testing::read_file(victim), "elsewhere");
}

TEST(FileLockTest, AFolderThatCannotCarryALockFileSaysSo) {
  testing::TempDir dir;
  EXPECT_EQ(failure_of(try_lock_file(dir.path() / "missing" / "folder.lock")), LockFailure::Unavailable);
  dir.write("file", "not a folder");
  EXPECT_EQ(failure_of(try_lock_file(dir.path() / "file" / "folder.lock")), LockFailure::Unavailable);
  if (::geteuid() == 0) return;  // root writes into any folder
  fs::create_directory(dir.path() / "closed");
  fs::permissions(dir.path() / "closed", fs::perms::owner_read | fs::perms::owner_exec);
  const auto lock = try_lock_file(dir.path() / "closed" / "folder.lock");
  fs::permissions(dir.path() / "closed", fs::perms::owner_all);
  EXPECT_EQ(failure_of(lock), LockFailure::Unavailable);

  // A lock file the process may not open: refused where the folder would
  // take the files the lock guards, not locked where it would not.
  const fs::path sealed = dir.write("closed/sealed.lock", "");
  fs::permissions(sealed, fs::perms::none);
  EXPECT_EQ(failure_of(try_lock_file(sealed)), LockFailure::Refused);
  fs::permissions(dir.path() / "closed", fs::perms::owner_read | fs::perms::owner_exec);
  const auto read_only = try_lock_file(sealed);
  fs::permissions(dir.path() / "closed", fs::perms::owner_all);
  EXPECT_EQ(failure_of(read_only), LockFailure::Unavailable);
}

}  // namespace
}  // namespace launcher::platform
