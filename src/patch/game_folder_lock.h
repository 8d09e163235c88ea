// One program at a time changes a game folder. Whoever runs the patch
// engine's writing steps over a folder (the launcher's update job, the
// benchmark driver) first takes the folder's lock: an empty file
// "launcher_game.lock" at the top of the folder, locked exclusively for as
// long as the work runs. A second program finds it taken and stops before it
// touches anything, its stale-temporary clean-up included. The file itself
// stays: the lock lives in the system, not in the file, and ends with its
// holder's process.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "patch/context.h"
#include "platform/file_lock.h"

namespace launcher {

inline constexpr std::string_view kGameFolderLockName = "launcher_game.lock";

// Whether a normalised manifest path (segments joined with "/") is the lock
// file or lies under its name, letter case aside (one name on Windows). No
// manifest entry may have it: installing one would put another file in
// place of the one every launcher locks.
[[nodiscard]] bool names_game_folder_lock(std::string_view normalised);

class GameFolderLock {
 public:
  // Held: the folder is this program's until the object goes.
  explicit GameFolderLock(platform::FileLock lock) : lock_(std::move(lock)) {}
  // Not held: the folder cannot carry a lock file for this program (it
  // cannot be made, the folder refuses new files or the file system keeps no
  // locks); `reason` says why. Nothing that cannot make a file there can
  // write the game's files there either, so the work goes on without.
  explicit GameFolderLock(std::string reason) : reason_(std::move(reason)) {}

  [[nodiscard]] bool held() const { return lock_.is_held(); }
  [[nodiscard]] const std::string& unlocked_reason() const { return reason_; }

 private:
  platform::FileLock lock_;
  std::string reason_;
};

// Takes the lock of the context's game folder (`game_path`, created when
// missing) without waiting. A symbolic link under the lock file's name (a
// folder copied as a tree of links) is replaced by a lock file of the
// folder's own; what it points to stays as it is. Another holder: the error
// is the translation of "launcherLockedGameFolder" in the settings'
// language. Something else under the name (a folder, a pipe, a lock file
// this player may not open in a folder they may write): the translation of
// "launcherGameFolderLockRefused", which names the lock file and the
// system's reason and asks the player to remove it.
[[nodiscard]] std::expected<GameFolderLock, std::string> lock_game_folder(const PatcherContext& context);

}  // namespace launcher
