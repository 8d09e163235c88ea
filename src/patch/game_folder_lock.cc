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
  std::error_code error;
  if (!folder.empty()) std::filesystem::create_directories(folder, error);
  const std::filesystem::path file = folder / kGameFolderLockName;
  auto lock = platform::try_lock_file(file);
  if (lock) return GameFolderLock(std::move(*lock));
  const auto language = [&] { return context->settings->with([](const LauncherSettings& s) { return s.language; }); };
  switch (lock.error().failure) {
    case platform::LockFailure::Busy:
      return std::unexpected(tr(language(), "launcherLockedGameFolder"));
    case platform::LockFailure::Unavailable:
      return GameFolderLock(fmt::format("{}: {}", file.string(), (error ? error : lock.error().error).message()));
    case platform::LockFailure::Refused:
      break;
  }
  return std::unexpected(tr(language(), "launcherGameFolderLockRefused",
                            {{"path", file.string()}, {"error", lock.error().error.message()}}));
}

}  // namespace launcher
