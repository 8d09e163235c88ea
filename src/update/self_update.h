// The launcher's self-update: the offered build is downloaded to a staging
// file beside the executable, checked against the descriptor's SHA-256, put
// in place of the running executable, started, and this process ends. Any
// failure becomes a message dialog and the launcher goes on running.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/messages.h"
#include "update/launcher_update_check.h"

namespace launcher {

// Installs `info` (as the update check filled it) and restarts into it; on
// success the process exits inside with code 0, on failure one ShowModal is
// sent in `language`. Blocking: the GUI starts it as a task. While another
// launcher installs through the same staging file, the dialog says so
// ("launcherLockedSelfUpdate") and the staging file is not touched.
void run_launcher_self_update(GuiEventSender events, UpdaterVersionInfo info, std::string language);

// "launcher_update.download.exe" beside `executable`, or
// "launcher_update_new.exe" in `temp_dir` when it has no folder.
[[nodiscard]] std::filesystem::path self_update_staging_path(const std::filesystem::path& executable,
                                                             const std::filesystem::path& temp_dir);

// Where the new build is fetched from: `url` itself when it is an absolute
// http(s) or file address or an absolute path, else `url` (or
// "updater/Launcher.exe" when blank) under `source_base_url`.
[[nodiscard]] std::expected<std::string, std::string> self_update_download_address(const UpdaterVersionInfo& info);

// A launcher build is a few tens of MiB; a body or a local file larger than
// this is refused rather than written out without end.
inline constexpr uint64_t kMaxLauncherBuildBytes = uint64_t{1} << 30;
// A download that delivers nothing (no answer, no body byte) for this long
// is given up.
inline constexpr std::chrono::seconds kLauncherDownloadStall{60};

struct SelfUpdateLimits {
  uint64_t max_bytes = kMaxLauncherBuildBytes;
  std::chrono::milliseconds stall_timeout = kLauncherDownloadStall;
};

// Writes the new build to `staging` (a fresh file: whatever had the name is
// removed, and nothing put there meanwhile is opened), flushes it to the disk
// and checks its SHA-256 against `info.sha256` exactly. A descriptor from a
// web source may only name an http or https address; a local file only comes
// from a local-folder source, and only a regular file. The error is the
// ready-made text of the failed step; after a mismatch the staging file stays.
[[nodiscard]] std::expected<void, std::string> download_verified_update(const UpdaterVersionInfo& info,
                                                                        const std::filesystem::path& staging,
                                                                        const SelfUpdateLimits& limits = {});

// Deletes the staging file now; a failure is logged as a warning. A file
// that is already gone (moved into place) is no failure.
void remove_downloaded_updater(const std::filesystem::path& staging);

// "Ошибка замены файла: {}".
[[nodiscard]] std::string replace_error_message(std::string_view error);

}  // namespace launcher
