// The game folder's lock: taken by one context at a time, made in a folder
// that does not exist yet, refused in the player's language while another
// holds it, made anew in place of a link under its name, and never taken
// through something else there, which leaves the folder to be read only.
#include "patch/game_folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/i18n.h"
#include "download_fixture.h"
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
