// The lock file on Linux: one holder at a time across processes, let go by
// the system when the holder is killed, never handed to a started program,
// a link under the name replaced, never followed, nothing else but a
// regular file under the name ever locked, taken through a descriptor open
// for writing where the file system asks for one (NFS), and a held lock
// that knows whether its path still names its file.
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/flock_rule.h"
#include "support/player.h"
#include "support/temp_dir.h"
#include "support/wait.h"

extern char** environ;

namespace launcher::platform {
namespace {

namespace fs = std::filesystem;
using testing::AsOnNfs;
using testing::Player;
using testing::the_player;
using testing::give_to;
using testing::run_as_player;

LockFailure failure_of(const std::expected<FileLock, LockError>& lock) {
  return lock ? LockFailure::Refused : lock.error().failure;
}

// "held", or the failure's number and the system's error number.
std::string outcome_of(const std::expected<FileLock, LockError>& lock) {
  if (lock) return "held";
  return std::to_string(static_cast<int>(lock.error().failure)) + " " + std::to_string(lock.error().error.value());
}

std::string failed_with(LockFailure failure, int error) {
  return std::to_string(static_cast<int>(failure)) + " " + std::to_string(error);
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
  // The program drops its copy of the descriptor as its exec ends, a moment
  // after the spawn returned; one that kept it would hold the lock for its
  // whole minute.
  EXPECT_TRUE(testing::wait_until([&] { return try_lock_file(path).has_value(); }, std::chrono::seconds(10)))
      << "the started program holds the lock";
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

  // A hard link is a regular file: locked, never written.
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

// What the player gets of try_lock_file(path), taken as the player with a
// umask that would keep a new file to its owner.
struct Taken {
  bool held = false;
  LockFailure failure = LockFailure::Refused;
  int error = 0;
};

Taken take_as(const Player& player, const fs::path& path) {
  const std::string answer = run_as_player(player, [&] {
    const mode_t umask_before = ::umask(077);
    const auto lock = try_lock_file(path);
    ::umask(umask_before);
    return outcome_of(lock);
  });
  if (answer == "held") return {true, LockFailure::Refused, 0};
  int failure = 0;
  int error = 0;
  if (std::sscanf(answer.c_str(), "%d %d", &failure, &error) != 2) {
    ADD_FAILURE() << "the player could not take the lock: " << answer;
    return {false, LockFailure::Refused, -1};
  }
  return {false, static_cast<LockFailure>(failure), error};
}

// An empty file with `mode`.
void lock_file(const fs::path& at, mode_t mode) {
  std::FILE* made = std::fopen(at.c_str(), "w");
  ASSERT_NE(made, nullptr) << at;
  std::fclose(made);
  ::chmod(at.c_str(), mode);
}

// Every way a folder can keep the player from its lock, each taken by the
// player themself: what they get, and that a link they could not replace is
// still there, untouched.
TEST(FileLockTest, WhatKeepsAPlayerFromTheLockSaysWhy) {
  const Player player = the_player();
  struct Case {
    const char* name;
    bool needs_another_user;
    // Makes the folder under `dir`; the path of the lock file to take.
    std::function<fs::path(const fs::path& dir)> make;
    bool held;
    LockFailure failure;
    int error;
  };
  const auto folder = [&](const fs::path& dir, mode_t mode, bool theirs) {
    const fs::path game = dir / "game";
    fs::create_directory(game);
    if (theirs) {
      EXPECT_TRUE(give_to(player, game));
    }
    ::chmod(game.c_str(), mode);
    return game;
  };
  const auto link = [&](const fs::path& at, bool theirs) {
    fs::create_symlink("/etc/hostname", at);
    if (theirs) {
      ASSERT_TRUE(give_to(player, at));
    }
  };
  // A folder of `folder_mode` holding a lock file of `lock_mode`, each the
  // player's or not.
  const auto with_lock_file = [&](const fs::path& dir, mode_t folder_mode, bool folder_theirs, mode_t lock_mode,
                                  bool lock_theirs) {
    const fs::path game = folder(dir, 0755, folder_theirs);
    lock_file(game / "game.lock", lock_mode);
    if (lock_theirs) {
      EXPECT_TRUE(give_to(player, game / "game.lock"));
    }
    ::chmod(game.c_str(), folder_mode);
    return game / "game.lock";
  };
  const Case cases[] = {
      {"a missing folder", false, [](const fs::path& dir) { return dir / "missing" / "game.lock"; }, false,
       LockFailure::Unreachable, ENOENT},
      {"a file on the way", false,
       [](const fs::path& dir) {
         lock_file(dir / "file", 0644);
         return dir / "file" / "game.lock";
       },
       false, LockFailure::Unreachable, ENOTDIR},
      {"a loop of links on the way", false,
       [](const fs::path& dir) {
         fs::create_symlink(dir / "loop-b", dir / "loop-a");
         fs::create_symlink(dir / "loop-a", dir / "loop-b");
         return dir / "loop-a" / "game.lock";
       },
       false, LockFailure::Unreachable, ELOOP},
      {"a folder they may not enter", false,
       [&](const fs::path& dir) { return folder(dir, 0600, true) / "inner" / "game.lock"; }, false,
       LockFailure::Unreachable, EACCES},
      {"a folder they may not write, no lock file", false,
       [&](const fs::path& dir) { return folder(dir, 0555, false) / "game.lock"; }, false, LockFailure::Denied,
       EACCES},
      {"a folder they may not write, a lock file they may not open", false,
       [&](const fs::path& dir) { return with_lock_file(dir, 0555, false, 0, false); }, false, LockFailure::Denied,
       EACCES},
      {"a folder they may not write, a lock file all may read", false,
       [&](const fs::path& dir) { return with_lock_file(dir, 0555, false, 0644, false); }, true, LockFailure::Refused,
       0},
      // Theirs to remove: removing it is the advice.
      {"their own folder, their own lock file they may not open", false,
       [&](const fs::path& dir) { return with_lock_file(dir, 0755, true, 0, true); }, false, LockFailure::Refused,
       EACCES},
      {"their own folder, another user's lock file they may not open", true,
       [&](const fs::path& dir) { return with_lock_file(dir, 0755, true, 0, false); }, false, LockFailure::Refused,
       EACCES},
      {"a shared folder, another user's lock file they may not open", true,
       [&](const fs::path& dir) { return with_lock_file(dir, 01777, false, 0, false); }, false, LockFailure::Denied,
       EACCES},
      {"their own folder they may write but not list, nothing there", false,
       [&](const fs::path& dir) { return folder(dir, 0300, true) / "game.lock"; }, true, LockFailure::Refused, 0},
      {"their own folder they may write but not list, their own link", false,
       [&](const fs::path& dir) {
         const fs::path game = folder(dir, 0300, true);
         link(game / "game.lock", true);
         return game / "game.lock";
       },
       false, LockFailure::Refused, EACCES},
      {"a shared folder, nothing there", false,
       [&](const fs::path& dir) { return folder(dir, 01777, false) / "game.lock"; }, true, LockFailure::Refused, 0},
      {"a shared folder, another user's link", true,
       [&](const fs::path& dir) {
         const fs::path game = folder(dir, 01777, false);
         link(game / "game.lock", false);
         return game / "game.lock";
       },
       false, LockFailure::Denied, EPERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_another_user && !player.another_user_exists) {
      std::cout << "not run without a second user (run the tests as root): " << c.name << "\n";
      continue;
    }
    testing::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const fs::path path = c.make(dir.path());
    struct stat before {};
    const bool was_link = ::lstat(path.c_str(), &before) == 0 && S_ISLNK(before.st_mode);
    const Taken taken = take_as(player, path);
    EXPECT_EQ(taken.held, c.held) << std::error_code(taken.error, std::generic_category()).message();
    if (!c.held) {
      EXPECT_EQ(taken.failure, c.failure);
      EXPECT_EQ(taken.error, c.error) << std::error_code(taken.error, std::generic_category()).message();
    }
    struct stat after {};
    if (was_link) {
      ASSERT_EQ(::lstat(path.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino) << "the link that stays is the one that was there";
    } else if (c.held) {
      // One they made is theirs, and every user of the folder may lock it.
      ASSERT_EQ(::lstat(path.c_str(), &after), 0);
      EXPECT_TRUE(S_ISREG(after.st_mode));
      if (after.st_uid == player.uid) {
        EXPECT_EQ(after.st_mode & 0777, 0644u);
      }
    }
    // Let the folder go with the test whatever its mode.
    for (const fs::path& made : {dir.path() / "game", dir.path() / "game" / "inner"}) ::chmod(made.c_str(), 0755);
  }
}

// In a shared folder the system may refuse opening another user's file
// with O_CREAT (fs.protected_regular): the lock file that is there is opened
// as it is, so the player still locks it.
TEST(FileLockTest, APlayerLocksAnotherUsersLockFileInASharedFolder) {
  const std::string rule = testing::read_file("/proc/sys/fs/protected_regular");
  if (rule.empty() || rule.front() == '0') {
    GTEST_SKIP() << "fs.protected_regular is 0 here: opening another user's file with O_CREAT in a shared folder "
                    "is not refused, so taking the file as it is shows nothing";
  }
  const Player player = the_player();
  if (!player.another_user_exists) GTEST_SKIP() << "needs a second user (run the tests as root)";
  testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const fs::path game = dir.path() / "game";
  fs::create_directory(game);
  ::chmod(game.c_str(), 01777);
  lock_file(game / "game.lock", 0644);
  const Taken taken = take_as(player, game / "game.lock");
  EXPECT_TRUE(taken.held) << std::error_code(taken.error, std::generic_category()).message();
}

// Where the file system locks a file exclusively only through a descriptor
// open for writing (NFS), the lock is taken through one, made or found,
// and still has one holder at a time; the file is never written.
TEST(FileLockTest, WhereOnlyAWritableDescriptorLocksTheLockStillHasOneHolder) {
  const AsOnNfs nfs;
  testing::TempDir dir;
  const fs::path made = dir.path() / "made.lock";
  const fs::path kept = dir.write("kept.lock", "left as it is");
  const timespec long_ago[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, kept.c_str(), long_ago, 0), 0);
  for (const fs::path& path : {made, kept}) {
    SCOPED_TRACE(path.string());
    HolderProcess holder(path);
    ASSERT_TRUE(holder.held());
    EXPECT_EQ(failure_of(try_lock_file(path)), LockFailure::Busy);
    holder.kill();
    auto lock = try_lock_file(path);
    ASSERT_TRUE(lock) << lock.error().error.message();
    EXPECT_EQ(failure_of(try_lock_file(path)), LockFailure::Busy);
  }
  EXPECT_EQ(testing::read_file(kept), "left as it is");
  struct stat after {};
  ASSERT_EQ(::stat(kept.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, long_ago[1].tv_sec) << "the lock file was written";
}

// Under the same rule, a player who may only read the lock file is told
// that the file system needs them to write it; a link under the name,
// which needs a lock on the folder (never open for writing), stays for them
// to remove.
TEST(FileLockTest, WhereOnlyAWritableDescriptorLocksAPlayerWhoMayOnlyReadIsToldSo) {
  const AsOnNfs nfs;
  const Player player = the_player();
  struct Case {
    const char* name;
    mode_t lock_mode;
    bool theirs;
    bool link;
    bool held;
    LockFailure failure;
    int error;
  };
  const Case cases[] = {
      {"their own folder and lock file", 0644, true, false, true, LockFailure::Refused, 0},
      {"a folder they may not write, a lock file all may write", 0666, false, false, true, LockFailure::Refused, 0},
      {"a folder they may not write, a lock file all may read", 0644, false, false, false, LockFailure::NeedsWrite,
       EBADF},
      {"their own folder, their own link under the name", 0, true, true, false, LockFailure::Refused, EBADF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Where the tests are the player, the lock file they make is the
    // player's own, which they may write: only root makes another user's.
    if (!c.theirs && !player.another_user_exists) {
      std::printf("skipped \"%s\": needs another user's lock file (run as root)\n", c.name);
      continue;
    }
    testing::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const fs::path game = dir.path() / "game";
    fs::create_directory(game);
    const fs::path path = game / "game.lock";
    if (c.link) {
      fs::create_symlink("/etc/hostname", path);
    } else {
      lock_file(path, c.lock_mode);
    }
    if (c.theirs) {
      ASSERT_TRUE(give_to(player, game));
    } else {
      ::chmod(game.c_str(), 0555);
    }
    const Taken taken = take_as(player, path);
    EXPECT_EQ(taken.held, c.held) << std::error_code(taken.error, std::generic_category()).message();
    if (!c.held) {
      EXPECT_EQ(taken.failure, c.failure);
      EXPECT_EQ(taken.error, c.error) << std::error_code(taken.error, std::generic_category()).message();
    }
    EXPECT_EQ(fs::is_symlink(fs::symlink_status(path)), c.link);
    ::chmod(game.c_str(), 0755);
  }
}

// A lock file that cannot be made or opened for want of room or of
// descriptors says so, whether the folder or the file met the limit.
TEST(FileLockTest, NoRoomAndNoDescriptorsLeftSayWhatIsWrong) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "game.lock";
  // With `spare` descriptors left: the folder takes the first.
  for (const int spare : {0, 1}) {
    SCOPED_TRACE(spare);
    const std::string outcome = testing::run_in_child([&] {
      const int lowest_free = ::dup(0);
      ::close(lowest_free);
      const rlimit limit{static_cast<rlim_t>(lowest_free + spare), static_cast<rlim_t>(lowest_free + spare)};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::string("no limit");
      return outcome_of(try_lock_file(path));
    });
    EXPECT_EQ(outcome, failed_with(LockFailure::SystemShort, EMFILE));
  }
  EXPECT_FALSE(fs::exists(path));

  const fs::path full = dir.path() / "full";
  fs::create_directory(full);
  const std::string outcome = testing::run_in_child([&] {
    // A folder of its own with room for no file at all, seen by this child only.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", full.c_str(), "tmpfs", 0, "size=1m,nr_inodes=1") != 0) {
      return std::string("no mount: ") + std::strerror(errno);
    }
    return outcome_of(try_lock_file(full / "game.lock"));
  });
  if (outcome.starts_with("no mount")) GTEST_SKIP() << "a full file system cannot be made here (" << outcome << ")";
  EXPECT_EQ(outcome, failed_with(LockFailure::NoSpace, ENOSPC));
}

// A held lock knows whether the path it was taken at names its file now:
// not once the file was removed, nor made again by another taker, nor once
// its folder was moved away and made again; still where the folder's path
// reaches it by a new way. Releasing with the file removes it where the
// lock was taken, never another file that has its old path now.
TEST(FileLockTest, AHeldLockKnowsWhetherItsPathStillNamesItsFile) {
  EXPECT_FALSE(FileLock().still_named());
  struct Case {
    const char* name;
    std::function<void(const fs::path& game, const fs::path& moved)> change;
    bool named;
  };
  const auto lock_of = [](const fs::path& game) { return game / "game.lock"; };
  const Case cases[] = {
      {"as taken", [](const fs::path&, const fs::path&) {}, true},
      {"the file removed", [&](const fs::path& game, const fs::path&) { fs::remove(lock_of(game)); }, false},
      {"the file removed and made again",
       [&](const fs::path& game, const fs::path&) {
         fs::remove(lock_of(game));
         lock_file(lock_of(game), 0644);
       },
       false},
      {"the folder moved away and made again with a lock file",
       [&](const fs::path& game, const fs::path& moved) {
         fs::rename(game, moved);
         fs::create_directory(game);
         lock_file(lock_of(game), 0644);
       },
       false},
      {"the folder moved away and a link to it in its place",
       [&](const fs::path& game, const fs::path& moved) {
         fs::rename(game, moved);
         fs::create_directory_symlink(moved, game);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path game = dir.path() / "game";
    const fs::path moved = dir.path() / "moved";
    fs::create_directory(game);
    auto lock = try_lock_file(lock_of(game));
    ASSERT_TRUE(lock);
    c.change(game, moved);
    EXPECT_EQ(lock->still_named(), c.named);
    const bool was_moved = fs::exists(moved);
    const bool new_file = fs::is_regular_file(fs::symlink_status(lock_of(game))) && !c.named;
    lock->release_removing_file();
    EXPECT_FALSE(lock->still_named());
    if (was_moved) {
      EXPECT_FALSE(fs::exists(lock_of(moved))) << "the lock's own file stays in the folder it was taken in";
    }
    EXPECT_EQ(fs::exists(fs::symlink_status(lock_of(game))), new_file) << "a file that has its path now";
  }
}

}  // namespace
}  // namespace launcher::platform
