/*
 * Takes the game folder's lock through platform::try_lock_file and turns each failure into how the
 * folder may be used. lock_game_folder first makes the folder, then tries the lock file at its
 * top. A held lock or a file system without locks lets writing go on, another holder ends with an
 * error, and every other failure gives a read-only lock. A read-only lock carries a log text and a
 * translated message chosen by refusal_key, or the dangling-link message from dangling_target.
 */
#include "patch/game_folder_lock.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "core/i18n.h"
#include "core/text.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;

// Where `folder` is a symbolic link to nothing, what it points to.
std::optional<fs::path> dangling_target(const fs::path& folder) {
  std::error_code error;
  // Only a link whose target is missing qualifies: symlink_status sees the link itself, while
  // status follows it and reports not_found.
  if (folder.empty() || !fs::is_symlink(fs::symlink_status(folder, error))) return std::nullopt;
  if (fs::status(folder, error).type() != fs::file_type::not_found) return std::nullopt;
  fs::path target = fs::read_symlink(folder, error);
  return error ? std::nullopt : std::optional(std::move(target));
}

// The translation key of what keeps the lock from being taken, where the
// folder may only be read.
std::string_view refusal_key(platform::LockFailure failure) {
  // Busy and NoLocks never reach here, as lock_game_folder handles them first; with Refused they
  // fall to the generic key, which asks to remove whatever stands under the name.
  switch (failure) {
    case platform::LockFailure::Denied:
      return "launcherGameFolderLockDenied";
    case platform::LockFailure::NeedsWrite:
      return "launcherGameFolderLockNeedsWrite";
    case platform::LockFailure::NoSpace:
      return "launcherGameFolderLockNoSpace";
    case platform::LockFailure::SystemShort:
      return "launcherGameFolderLockSystemShort";
    case platform::LockFailure::Unreachable:
      return "launcherGameFolderUnreachable";
    case platform::LockFailure::Busy:
    case platform::LockFailure::NoLocks:
    case platform::LockFailure::Refused:
      break;
  }
  return "launcherGameFolderLockRefused";
}

}  // namespace

bool names_game_folder_lock(std::string_view normalised) {
  // Only the first segment counts: for "Launcher_Game.lock/x" it is "Launcher_Game.lock", which
  // lowercases to the lock name, so the result is true.
  const std::string_view first = normalised.substr(0, normalised.find('/'));
  return ascii_lowercase(first) == kGameFolderLockName;
}

std::expected<GameFolderLock, std::string> lock_game_folder(const PatcherContext& context) {
  const fs::path folder = context->config.game.game_path;
  // A blank folder names the current one, as for the game's files.
  std::error_code made;
  // A failure here is kept in `made`, not returned; try_lock_file then fails as Unreachable, and
  // `made` may explain it better.
  if (!folder.empty()) fs::create_directories(folder, made);
  const fs::path file = folder / kGameFolderLockName;
  auto lock = platform::try_lock_file(file);
  if (lock) return GameFolderLock(std::move(*lock));
  const std::string language = context->settings->with([](const LauncherSettings& s) { return s.language; });
  const platform::LockError& failure = lock.error();
  const fs::path shown_folder = folder.empty() ? fs::path(".") : folder;
  // Busy is the only failure that ends with an error rather than a lock object.
  if (failure.failure == platform::LockFailure::Busy) return std::unexpected(locked_game_folder_message(context));
  if (failure.failure == platform::LockFailure::NoLocks) {
    return GameFolderLock::without_locks(fmt::format("{}: {}", file.string(), failure.error.message()));
  }
  if (failure.failure == platform::LockFailure::Unreachable) {
    if (const auto target = dangling_target(folder)) {
      return GameFolderLock::read_only(
          fmt::format("{}: {} -> {}", shown_folder.string(), failure.error.message(), target->string()),
          tr(language, "launcherGameFolderDanglingLink", {{"path", shown_folder.string()}, {"target", target->string()}}));
    }
  }
  // A folder that could not be made says why better than the missing
  // folder does, unless something already stood in its way.
  const bool made_says_more = failure.failure == platform::LockFailure::Unreachable && made && made != std::errc::file_exists;
  const std::string error = (made_says_more ? made : failure.error).message();
  // Unreachable messages name the folder, because the lock file's path would hide where following
  // the path failed.
  const fs::path& path = failure.failure == platform::LockFailure::Unreachable ? shown_folder : file;
  return GameFolderLock::read_only(fmt::format("{}: {}", path.string(), error),
                                   tr(language, refusal_key(failure.failure), {{"path", path.string()}, {"error", error}}));
}

std::string locked_game_folder_message(const PatcherContext& context) {
  const std::string language = context->settings->with([](const LauncherSettings& s) { return s.language; });
  return tr(language, "launcherLockedGameFolder");
}

}  // namespace launcher
