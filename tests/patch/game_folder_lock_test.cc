// The game folder's lock: taken by one context at a time, made in a folder
// that does not exist yet, refused in the player's language while another
// holds it, made anew in place of a link under its name, and never taken
// through something else there, which leaves the folder to be read only.
#include "patch/game_folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/i18n.h"
#include "download_fixture.h"
#include "support/flock_rule.h"
#include "support/player.h"
#include "support/temp_dir.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using testing::make_context_record;
using testing::TempDir;

PatcherContext context_over(const fs::path& game_folder, const std::string& language = "ru") {
  auto [events, receiver] = make_gui_event_channel();
  LauncherSettings settings;
  settings.language = language;
  return make_context_record(std::move(events), game_folder, "", settings);
}

using testing::AsOnNfs;
using testing::NoLocksKept;

TEST(GameFolderLockTest, OneHolderAtATimeInThePlayersLanguage) {
  TempDir dir;
  const fs::path game = dir.path() / "games" / "new game";
  {
    const auto first = lock_game_folder(context_over(game));
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->held());
    EXPECT_TRUE(fs::is_regular_file(game / "launcher_game.lock")) << "the missing folder is made for the lock";

    for (const char* language : {"ru", "en", "uk"}) {
      const auto second = lock_game_folder(context_over(game, language));
      ASSERT_FALSE(second) << language;
      EXPECT_EQ(second.error(), tr(language, "launcherLockedGameFolder"));
    }
    EXPECT_EQ(tr("en", "launcherLockedGameFolder"),
              "Another launcher is updating this game. Try again later.");
  }
  const auto later = lock_game_folder(context_over(game));
  ASSERT_TRUE(later) << later.error();
  EXPECT_TRUE(later->held());
}

// A game folder copied as a tree of links (cp -rs, stow) brings the lock
// file as a link to the original folder's: the copy gets a lock file of its
// own, and the original's, held or not, stays as it is.
TEST(GameFolderLockTest, ALinkedLockFileIsReplacedByTheFoldersOwn) {
  TempDir dir;
  const fs::path original = dir.path() / "original";
  const auto original_lock = lock_game_folder(context_over(original));
  ASSERT_TRUE(original_lock) << original_lock.error();
  dir.write("original/data.pak", "game data");
  const fs::path lock_name = fs::path("launcher_game.lock");
  const struct {
    const char* name;
    fs::path target;
  } cases[] = {
      {"to the original's held lock file", original / lock_name},
      {"to nowhere", dir.path() / "nowhere"},
      {"to a folder", original},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path copy = dir.path() / "copy";
    fs::remove_all(copy);
    fs::create_directories(copy);
    fs::create_symlink(original / "data.pak", copy / "data.pak");
    fs::create_symlink(c.target, copy / lock_name);
    {
      const auto lock = lock_game_folder(context_over(copy));
      ASSERT_TRUE(lock) << lock.error();
      EXPECT_TRUE(lock->held());
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(copy / lock_name)));
      EXPECT_EQ(lock_game_folder(context_over(copy, "en")).error(), tr("en", "launcherLockedGameFolder"));
    }
    EXPECT_TRUE(lock_game_folder(context_over(copy))) << "the copy's own lock is let go";
  }
  EXPECT_EQ(lock_game_folder(context_over(original, "en")).error(), tr("en", "launcherLockedGameFolder"))
      << "the original folder is still locked by its holder";
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(original / lock_name)));
  EXPECT_EQ(testing::read_file(original / "data.pak"), "game data");
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
}

// What keeps the lock from being taken leaves the folder to be read only,
// with a message in the player's language that names the path and says
// what to do: something under the name that cannot serve as the lock file,
// and a folder whose path cannot be followed. A file system without locks
// is the only place where writing goes on without one.
TEST(GameFolderLockTest, WhatPreventsTheLockLeavesTheFolderReadOnlyAndSaysWhy) {
  TempDir dir;
  const fs::path game = dir.path() / "game";
  fs::create_directories(game / "launcher_game.lock");
  for (const char* language : {"ru", "en", "uk"}) {
    const auto refused = lock_game_folder(context_over(game, language));
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_FALSE(refused->held());
    EXPECT_FALSE(refused->may_write());
    EXPECT_EQ(refused->refusal(), tr(language, "launcherGameFolderLockRefused",
                                     {{"path", (game / "launcher_game.lock").string()}, {"error", "Is a directory"}}));
  }
  EXPECT_EQ(lock_game_folder(context_over(game, "en"))->refusal(),
            "The game folder cannot be locked: " + (game / "launcher_game.lock").string() +
                " cannot serve as its lock file (Is a directory). Delete or rename it, then try again.");
  EXPECT_TRUE(fs::is_directory(game / "launcher_game.lock"));

  // No folder can be made under a file, nor followed through a loop of
  // links: the message names the game folder, not the lock file.
  const fs::path victim = dir.write("victim.txt", "the player's own file");
  fs::create_directory_symlink(dir.path() / "loop-b", dir.path() / "loop-a");
  fs::create_directory_symlink(dir.path() / "loop-a", dir.path() / "loop-b");
  const struct {
    fs::path folder;
    const char* error;
  } unreachable[] = {
      {victim / "game", "Not a directory"},
      {dir.path() / "loop-a" / "game", "Too many levels of symbolic links"},
  };
  for (const auto& c : unreachable) {
    SCOPED_TRACE(c.folder.string());
    const auto lock = lock_game_folder(context_over(c.folder, "en"));
    ASSERT_TRUE(lock) << lock.error();
    EXPECT_FALSE(lock->may_write());
    EXPECT_EQ(lock->refusal(), "The game folder " + c.folder.string() + " cannot be reached (" + c.error +
                                   "). Check its path and your access to it, then try again.");
    EXPECT_EQ(lock->unlocked_reason(), c.folder.string() + ": " + c.error);
  }
  EXPECT_EQ(testing::read_file(victim), "the player's own file");
}

// Another launcher that is replacing a link under the name holds the
// folder while it does: a taker that gives up waiting for it says that
// another launcher is updating the game, and leaves the link to it.
TEST(GameFolderLockTest, ATakerThatGivesUpWaitingForAnotherSaysAnotherLauncherIsAtWork) {
  TempDir dir;
  const fs::path game = dir.path() / "game";
  fs::create_directories(game);
  fs::create_symlink(dir.path() / "elsewhere.lock", game / "launcher_game.lock");
  const int folder = ::open(game.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  ASSERT_EQ(::flock(folder, LOCK_EX | LOCK_NB), 0);
  const auto lock = lock_game_folder(context_over(game, "en"));
  ::close(folder);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error(), tr("en", "launcherLockedGameFolder"));
  EXPECT_TRUE(fs::is_symlink(game / "launcher_game.lock"));
  const auto later = lock_game_folder(context_over(game, "en"));
  ASSERT_TRUE(later) << later.error();
  EXPECT_TRUE(later->held());
}

// The lock knows what it is, and whether the folder is still its own: a
// lock file removed and made again by another launcher, or the whole folder
// removed and made again, are not. A file system without locks is nobody's
// and so always the job's to write; a folder only read is never.
TEST(GameFolderLockTest, AHeldLockKnowsWhetherTheFolderIsStillItsOwn) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& game)> change;
    bool ours;
  };
  const auto make_lock_file = [](const fs::path& game) {
    std::FILE* made = std::fopen((game / "launcher_game.lock").c_str(), "w");
    ASSERT_NE(made, nullptr);
    std::fclose(made);
  };
  const Case cases[] = {
      {"as taken", [](const fs::path&) {}, true},
      {"the lock file removed and made again",
       [&](const fs::path& game) {
         fs::remove(game / "launcher_game.lock");
         make_lock_file(game);
       },
       false},
      {"the folder removed and made again",
       [&](const fs::path& game) {
         fs::remove_all(game);
         fs::create_directory(game);
         make_lock_file(game);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path game = dir.path() / "game";
    const auto lock = lock_game_folder(context_over(game));
    ASSERT_TRUE(lock) << lock.error();
    EXPECT_EQ(lock->state(), GameFolderLock::State::Held);
    c.change(game);
    EXPECT_EQ(lock->still_ours(), c.ours);
    EXPECT_TRUE(lock->may_write());
  }

  TempDir dir;
  {
    const NoLocksKept no_locks;
    const auto lock = lock_game_folder(context_over(dir.path() / "nowhere to lock"));
    ASSERT_TRUE(lock) << lock.error();
    EXPECT_EQ(lock->state(), GameFolderLock::State::NoLocks);
    EXPECT_TRUE(lock->may_write());
    EXPECT_TRUE(lock->still_ours());
  }
  fs::create_directories(dir.path() / "refused" / "launcher_game.lock");
  const auto lock = lock_game_folder(context_over(dir.path() / "refused"));
  ASSERT_TRUE(lock) << lock.error();
  EXPECT_EQ(lock->state(), GameFolderLock::State::ReadOnly);
  EXPECT_FALSE(lock->may_write());
  EXPECT_FALSE(lock->still_ours());
}

// Advice that fits the cause, as the player gets it: a lock file of their
// own that refuses them is theirs to delete; a file system that locks only
// what may be written (NFS) needs them to write the lock file; no room and
// no descriptors left say so; a game folder that is a link to nothing says
// where it points.
TEST(GameFolderLockTest, WhatPreventsTheLockIsToldAsItIs) {
  const testing::Player player = testing::the_player();
  struct Case {
    const char* name;
    // Makes the game folder under `dir`.
    std::function<fs::path(const fs::path& dir)> make;
    // Where the lock is taken (the player's child, as the player).
    std::function<std::string(const std::function<std::string()>& take)> run;
    const char* key;
    // The path the message names, under `dir`; the error it quotes.
    std::function<fs::path(const fs::path& dir)> named;
    const char* error;
    bool needs_another_user = false;
  };
  const auto lock_of = [](const fs::path& dir) { return dir / "game" / "launcher_game.lock"; };
  const auto as_player = [&](const std::function<std::string()>& take) { return testing::run_as_player(player, take); };
  const auto make_lock_file = [](const fs::path& at, mode_t mode) {
    std::FILE* made = std::fopen(at.c_str(), "w");
    EXPECT_NE(made, nullptr);
    if (made != nullptr) std::fclose(made);
    ::chmod(at.c_str(), mode);
  };
  const Case cases[] = {
      {"their own folder, their own lock file of mode 000",
       [&](const fs::path& dir) {
         fs::create_directory(dir / "game");
         make_lock_file(lock_of(dir), 0);
         EXPECT_TRUE(testing::give_to(player, dir / "game"));
         return dir / "game";
       },
       as_player, "launcherGameFolderLockRefused", lock_of, "Permission denied"},
      {"a folder they may not write on NFS, a lock file all may read",
       [&](const fs::path& dir) {
         fs::create_directory(dir / "game");
         make_lock_file(lock_of(dir), 0644);
         ::chmod((dir / "game").c_str(), 0555);
         return dir / "game";
       },
       [&](const std::function<std::string()>& take) {
         const AsOnNfs nfs;
         return as_player(take);
       },
       "launcherGameFolderLockNeedsWrite", lock_of, "Bad file descriptor", true},
      {"no descriptor left for the lock file",
       [&](const fs::path& dir) {
         fs::create_directory(dir / "game");
         return dir / "game";
       },
       [](const std::function<std::string()>& take) {
         return testing::run_in_child(take, [] {
           const int lowest_free = ::dup(0);
           ::close(lowest_free);
           const rlimit limit{static_cast<rlim_t>(lowest_free + 1), static_cast<rlim_t>(lowest_free + 1)};
           return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
         });
       },
       "launcherGameFolderLockSystemShort", lock_of, "Too many open files"},
      {"a link to a folder that is gone",
       [](const fs::path& dir) {
         fs::create_directory_symlink(dir / "gone", dir / "game");
         return dir / "game";
       },
       as_player, "launcherGameFolderDanglingLink", [](const fs::path& dir) { return dir / "game"; }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lock file the tests make is the player's own where they are the
    // player: another user's file needs the tests to run as root.
    if (c.needs_another_user && !player.another_user_exists) {
      std::printf("skipped \"%s\": needs another user's lock file (run as root)\n", c.name);
      continue;
    }
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const fs::path game = c.make(dir.path());
    const std::string refusal = c.run([&] {
      const auto lock = lock_game_folder(context_over(game, "en"));
      if (!lock) return "error: " + lock.error();
      return lock->may_write() ? std::string("may write") : lock->refusal();
    });
    const std::string path = c.named(dir.path()).string();
    const TrArgs args = c.error != nullptr ? TrArgs{{"path", path}, {"error", c.error}}
                                           : TrArgs{{"path", path}, {"target", (dir.path() / "gone").string()}};
    EXPECT_EQ(refusal, tr("en", c.key, args));
    EXPECT_FALSE(fs::exists(dir.path() / "gone")) << "the link's folder is made";
    ::chmod(game.c_str(), 0755);
  }
  EXPECT_EQ(tr("en", "launcherGameFolderDanglingLink", {{"path", "/games/qx"}, {"target", "/mnt/disk/qx"}}),
            "The game folder /games/qx is a link to a folder that does not exist (/mnt/disk/qx). Make that folder or "
            "change the link, then try again.");
}

TEST(GameFolderLockTest, TheNamesNoManifestEntryMayHave) {
  struct Case {
    const char* path;
    bool lock;
  };
  for (const Case& c : {Case{"launcher_game.lock", true}, Case{"LAUNCHER_GAME.Lock", true},
                        Case{"launcher_game.lock/inner.bin", true}, Case{"data/launcher_game.lock", false},
                        Case{"launcher_game.lock.bak", false}, Case{"launcher_game", false}}) {
    EXPECT_EQ(names_game_folder_lock(c.path), c.lock) << c.path;
  }
}

}  // namespace
}  // namespace launcher
