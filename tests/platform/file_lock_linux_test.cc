// The lock file on Linux: one holder at a time across processes, let go by
// the system when the holder is killed, never handed to a started program,
// and nothing but a regular file under the name is ever locked.
#include "platform/file_lock.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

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

TEST(FileLockTest, NothingButARegularFileIsLockedAndNothingIsWrittenThroughTheName) {
  testing::TempDir dir;
  const fs::path victim = dir.write("victim.txt", "the player's own file");
  fs::create_symlink(victim, dir.path() / "link.lock");
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling.lock");
  fs::create_directory(dir.path() / "folder.lock");
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.lock").c_str(), 0644), 0);

  for (const char* name : {"link.lock", "dangling.lock", "folder.lock", "pipe.lock"}) {
    const auto lock = try_lock_file(dir.path() / name);
    EXPECT_EQ(failure_of(lock), LockFailure::Refused) << name;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere")) << "a dangling link is not created through";

  // A hard link is a regular file: locked, read only, never written.
  fs::create_hard_link(victim, dir.path() / "hard.lock");
  EXPECT_TRUE(try_lock_file(dir.path() / "hard.lock"));
  EXPECT_EQ(testing::read_file(victim), "the player's own file");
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
}

}  // namespace
}  // namespace launcher::platform
