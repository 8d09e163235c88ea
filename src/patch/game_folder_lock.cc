#include "patch/game_folder_lock.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/i18n.h"
#include "core/text.h"

namespace launcher {

bool names_game_folder_lock(std::string_view normalised) {
  const std::string_view first = normalised.substr(0, normalised.find('/'));
  return ascii_lowercase(first) == kGameFolderLockName;
}

std::expected<GameFolderLock, std::string> lock_game_folder(const PatcherContext& context) {
  const std::filesystem::path folder = context->config.game.game_path;
  // A blank folder names the current one, as for the game's files.
  std::error_code made;
  if (!folder.empty()) std::filesystem::create_directories(folder, made);
  const std::filesystem::path file = folder / kGameFolderLockName;
  auto lock = platform::try_lock_file(file);
  if (lock) return GameFolderLock(std::move(*lock));
  const std::string language = context->settings->with([](const LauncherSettings& s) { return s.language; });
  const platform::LockError& failure = lock.error();
  // A folder that could not be made says why better than the missing
  // folder does.
  const std::string error = (failure.failure == platform::LockFailure::Unreachable && made ? made : failure.error).message();
  const auto read_only = [&](const std::string& key, const std::filesystem::path& path) {
    return GameFolderLock::read_only(fmt::format("{}: {}", path.string(), error),
                                     tr(language, key, {{"path", path.string()}, {"error", error}}));
  };
  switch (failure.failure) {
    case platform::LockFailure::Busy:
      return std::unexpected(tr(language, "launcherLockedGameFolder"));
    case platform::LockFailure::NoLocks:
      return GameFolderLock::without_locks(fmt::format("{}: {}", file.string(), error));
    case platform::LockFailure::Denied:
      return read_only("launcherGameFolderLockDenied", file);
    case platform::LockFailure::Unreachable:
      return read_only("launcherGameFolderUnreachable", folder.empty() ? std::filesystem::path(".") : folder);
    case platform::LockFailure::Refused:
      break;
  }
  return read_only("launcherGameFolderLockRefused", file);
}

}  // namespace launcher
