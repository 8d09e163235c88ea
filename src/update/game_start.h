// Starting the game client after a successful update: the configured
// executable in the game folder, with no arguments, as a process the
// launcher does not watch; through the system shell's elevation when the
// client asks for it (Windows).
#pragma once

#include <filesystem>

#include "core/config.h"
#include "core/messages.h"

namespace launcher {

// The game folder (`game_path` trimmed) and the executable under it
// (`game_exe` trimmed, "\" read as a separator).
struct GameClientPaths {
  std::filesystem::path folder;
  std::filesystem::path executable;
};
[[nodiscard]] GameClientPaths game_client_paths(const Config& config);

// Starts the client; a failure is sent as UpdateFailed, a start is only
// logged (target "Launcher").
void launch_game_client(const Config& config, const GuiEventSender& events);

}  // namespace launcher
