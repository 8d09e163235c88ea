// One program at a time changes a game folder. Whoever runs the patch
// engine's writing steps over a folder (the launcher's update job, the
// benchmark driver) first takes the folder's lock: an empty file
// "launcher_game.lock" at the top of the folder, locked exclusively for as
// long as the work runs. A second program finds it taken and stops before it
// touches anything, its stale-temporary clean-up included. Where the lock
// cannot be had for another reason (permissions, a loop of links), the
// folder may still be read, so that a current game can be checked and
// started, but nothing is written there. The file itself stays: the lock
// lives in the system, not in the file, and ends with its holder's process.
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
  enum class State {
    // The folder is this program's until the object goes.
    Held,
    // The folder's file system keeps no locks: nobody can hold one there,
    // so the work goes on without.
    NoLocks,
    // The lock cannot be had for another reason: the folder may be read,
    // never written.
    ReadOnly,
  };

  explicit GameFolderLock(platform::FileLock lock) : lock_(std::move(lock)) {}
  // `reason` says why, for the log.
  [[nodiscard]] static GameFolderLock without_locks(std::string reason) {
    return GameFolderLock(State::NoLocks, std::move(reason), std::string());
  }
  // `reason` says why, for the log; `refusal` tells the player, in their
  // language, what prevents the lock and what to do about it.
  [[nodiscard]] static GameFolderLock read_only(std::string reason, std::string refusal) {
    return GameFolderLock(State::ReadOnly, std::move(reason), std::move(refusal));
  }

  [[nodiscard]] State state() const { return state_; }
  [[nodiscard]] bool held() const { return state_ == State::Held; }
  // Whether the game's files may be changed: the lock is held, or the file
  // system keeps none that anybody could hold.
  [[nodiscard]] bool may_write() const { return state_ != State::ReadOnly; }
  // Whether the folder is still this program's to write: the lock held is
  // still the file that "launcher_game.lock" in the game folder names now
  // (not once it was removed and made again by another launcher, nor once
  // the whole folder was); always where no locks are kept, never where the
  // folder is only read.
  [[nodiscard]] bool still_ours() const {
    return state_ == State::NoLocks || (state_ == State::Held && lock_.still_named());
  }
  [[nodiscard]] const std::string& unlocked_reason() const { return reason_; }
  // Why nothing may be written; empty where writing may go on.
  [[nodiscard]] const std::string& refusal() const { return refusal_; }

 private:
  GameFolderLock(State state, std::string reason, std::string refusal)
      : state_(state), reason_(std::move(reason)), refusal_(std::move(refusal)) {}

  State state_ = State::Held;
  platform::FileLock lock_;
  std::string reason_;
  std::string refusal_;
};

// Takes the lock of the context's game folder (`game_path`, created when
// missing) without waiting. A symbolic link under the lock file's name (a
// folder copied as a tree of links) is replaced by a lock file of the
// folder's own; what it points to stays as it is. Another holder, or
// another launcher making the lock file: the error is the translation of
// "launcherLockedGameFolder" in the settings' language. A file system
// without locks: a lock that is not held, and writing may go on. Anything
// else that prevents the lock leaves the folder to be read only, with the
// player's message: "launcherGameFolderLockRefused" for something under the
// name that cannot serve as the lock file (a folder, a pipe, a link that
// cannot be replaced safely, a lock file of the player's own that refuses
// them), which asks to remove it; "launcherGameFolderLockDenied" where the
// player may not make, open or replace the lock file;
// "launcherGameFolderLockNeedsWrite" where the file system locks only a
// file open for writing (NFS) and the player may not write the lock file;
// "launcherGameFolderLockNoSpace" where the disk or the quota has no room
// for it; "launcherGameFolderLockSystemShort" where the system is short of
// descriptors or memory; "launcherGameFolderDanglingLink" where the folder
// is a link to a folder that does not exist; "launcherGameFolderUnreachable",
// naming the folder, where its path cannot be followed otherwise (missing
// and not to be made, a file on the way, a loop of links).
[[nodiscard]] std::expected<GameFolderLock, std::string> lock_game_folder(const PatcherContext& context);

// The translation of "launcherLockedGameFolder" in the settings' language:
// another launcher has the folder.
[[nodiscard]] std::string locked_game_folder_message(const PatcherContext& context);

}  // namespace launcher
