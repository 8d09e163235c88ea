// The game folder's lock: taken by one context at a time, made in a folder
// that does not exist yet, refused in the player's language while another
// holds it, and never taken through something else under its name.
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

TEST(GameFolderLockTest, SomethingElseUnderTheNameIsRefusedAndAFolderThatCannotBeMadeIsNotLocked) {
  TempDir dir;
  const fs::path game = dir.path() / "game";
  fs::create_directories(game);
  const fs::path victim = dir.write("victim.txt", "the player's own file");
  fs::create_symlink(victim, game / "launcher_game.lock");
  const auto linked = lock_game_folder(context_over(game));
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "Не удалось заблокировать папку игры: " + (game / "launcher_game.lock").string() +
                                ": Too many levels of symbolic links");
  EXPECT_EQ(testing::read_file(victim), "the player's own file");

  // No folder can be made under a file: nothing of the game can be written
  // there either, so the work goes on without a lock and fails on its own.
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
