// Starting the game client after a successful update: the configured
// executable in the game folder, with no arguments, as a process the
// launcher does not watch; through the system shell's elevation when the
// client asks for it (Windows).
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <limits>
#include <optional>
#include <string_view>

#include "core/config.h"
#include "core/messages.h"
#include "patch/manifest.h"

namespace launcher {

// The game folder (`game_path` trimmed) and the executable under it
// (`game_exe` trimmed, "\" read as a separator).
struct GameClientPaths {
  std::filesystem::path folder;
  std::filesystem::path executable;
};
[[nodiscard]] GameClientPaths game_client_paths(const Config& config);

// The entry of `manifest` that `game_exe` names inside the game folder;
// none for a file the manifest does not list or a path outside the folder.
[[nodiscard]] const FileEntry* game_client_entry(const Config& config, const Manifest& manifest);

// Starts the client; a failure is sent as UpdateFailed, a start is only
// logged (target "Launcher"). Installed files carry no mode, so a client
// without its execute bit gets it, but only when `manifest` (the one the
// job just checked the game against) lists it and its bytes still match
// that entry; any other file starts with the mode it has. A client that the
// system would not let the player make executable fails with the translated
// "launcherGameClientNotExecutable" in `language`. True when the client was
// started (or handed to the shell).
bool launch_game_client(const Config& config, const Manifest& manifest, std::string_view language,
                        const GuiEventSender& events);

// When this launcher last started the game client, shared by the controller
// and its update jobs: a client started twice within moments (a double
// click on Play) can lock the player out of the game.
class ClientStartRecord {
 public:
  using Clock = std::chrono::steady_clock::time_point (*)();

  // `now` tells the time: the steady clock, or a test's own.
  explicit ClientStartRecord(Clock now = &std::chrono::steady_clock::now) : now_(now) {}

  void note_start();
  // How long ago the last start was; none before the first.
  [[nodiscard]] std::optional<std::chrono::steady_clock::duration> since_last_start() const;

 private:
  static constexpr auto kNever = std::numeric_limits<std::chrono::steady_clock::rep>::min();
  Clock now_;
  std::atomic<std::chrono::steady_clock::rep> at_{kNever};
};

// Whether `record` holds a start less than `window` ago; if so, the log and
// the journal say that this start is left out, and the status line tells
// the player that the game was started a moment ago and that Play works
// again in a few seconds: without it, a press on Play would seem to do
// nothing. That notice stands for what is left of `window`.
[[nodiscard]] bool client_started_moments_ago(const ClientStartRecord& record, std::chrono::milliseconds window,
                                              const GuiEventSender& events);

}  // namespace launcher
