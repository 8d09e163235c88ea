// The game folder's lock: taken by one context at a time, made in a folder
// that does not exist yet, refused in the player's language while another
// holds it, made anew in place of a link under its name, and never taken
// through something else there.
#include "patch/game_folder_lock.h"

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

TEST(GameFolderLockTest, SomethingElseUnderTheNameIsRefusedAndAFolderThatCannotBeMadeIsNotLocked) {
  TempDir dir;
  const fs::path game = dir.path() / "game";
  fs::create_directories(game / "launcher_game.lock");
  for (const char* language : {"ru", "en", "uk"}) {
    const auto refused = lock_game_folder(context_over(game, language));
    ASSERT_FALSE(refused) << language;
    EXPECT_EQ(refused.error(), tr(language, "launcherGameFolderLockRefused",
                                  {{"path", (game / "launcher_game.lock").string()}, {"error", "Is a directory"}}));
  }
  EXPECT_EQ(lock_game_folder(context_over(game, "en")).error(),
            "The game folder cannot be locked: " + (game / "launcher_game.lock").string() +
                " cannot serve as its lock file (Is a directory). Delete or rename it, then try again.");
  EXPECT_TRUE(fs::is_directory(game / "launcher_game.lock"));

  // No folder can be made under a file: nothing of the game can be written
  // there either, so the work goes on without a lock and fails on its own.
  const fs::path victim = dir.write("victim.txt", "the player's own file");
  const fs::path under_file = victim / "game";
  const auto unlocked = lock_game_folder(context_over(under_file));
  ASSERT_TRUE(unlocked) << unlocked.error();
  EXPECT_FALSE(unlocked->held());
  EXPECT_EQ(unlocked->unlocked_reason(), (under_file / "launcher_game.lock").string() + ": Not a directory");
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
