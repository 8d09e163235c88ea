// One check-and-update run: the game folder locked against other launchers
// for the whole run, stale temporary files removed, the manifest fetched and
// verified, the local files checked, what is missing or changed downloaded;
// then completion (and the game client when the rules allow it), or the
// failure turned into UpdateCancelled, UpdateFailed or MirrorFailed.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/messages.h"
#include "core/update_sources.h"
#include "patch/context.h"
#include "update/game_start.h"

namespace launcher {

struct UpdateJob {
  GuiEventSender events;
  // `auto_start_game` and the game client's folder and executable.
  Config config;
  PatcherContext context;
  UpdateSourceList update_sources;
  bool full_scan = false;
  // Started by StartGame: the client starts when nothing had to be downloaded.
  bool launch_after = false;
  // The client's last start, shared with the controller: none starts again
  // within `client_restart_guard` of it. Without a record every start goes.
  std::shared_ptr<ClientStartRecord> client_starts{};
  std::chrono::milliseconds client_restart_guard{0};
};

// A job over `context`. Clears the context's cancel flag now, when the job
// is created, so that a Cancel handled after this call is never undone by
// the job's own start.
[[nodiscard]] UpdateJob make_update_job(const PatcherContext& context, GuiEventSender events, Config config,
                                        UpdateSourceList update_sources, bool full_scan, bool launch_after);

// Runs the job to its end; every outcome is told by events. Blocking. A
// folder that another launcher is updating ends the job at once with
// UpdateFailed (the translated "launcherLockedGameFolder"), nothing touched;
// so does a job whose lock another launcher took over meanwhile (the lock
// file or the whole folder removed and made again), which installs nothing
// more and never reports success.
void run_update_job(UpdateJob job);

// Whether a failure text names something another update source may cure:
// a manifest or file fetch (Russian phrases, Unicode lower-case) or a
// network failure of the HTTP client (English phrases, ASCII lower-case).
[[nodiscard]] bool is_source_related_failure(std::string_view error);
// The one event that ends a failed job: UpdateCancelled for the cancel text,
// MirrorFailed for a source-related failure when there are two sources or
// more, UpdateFailed otherwise. The text is carried unchanged.
[[nodiscard]] GuiEvent classify_update_failure(const std::string& error, const std::vector<UpdateSource>& sources);

// Removes the ".download" and ".download.zst" files left under the game
// folder by an interrupted run (symbolic links are not followed). Stops at
// the first file that cannot be removed.
struct StaleCleanup {
  std::size_t removed = 0;
  // "Не удалось удалить временный файл {}: {}" for the file that stayed.
  std::optional<std::string> error;
};
[[nodiscard]] StaleCleanup remove_stale_downloads(const std::filesystem::path& game_folder);

// Unicode lower case of UTF-8 text for the scripts the launcher's texts use
// (Latin, Greek, Cyrillic); other characters and broken bytes unchanged.
[[nodiscard]] std::string unicode_lowercase(std::string_view text);

}  // namespace launcher
