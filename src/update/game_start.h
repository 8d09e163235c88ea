// Starting the game client after a successful update: the configured
// executable in the game folder, with no arguments, as a process the
// launcher does not watch; through the system shell's elevation when the
// client asks for it (Windows).
#pragma once

#include <filesystem>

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
// that entry; any other file starts with the mode it has.
void launch_game_client(const Config& config, const Manifest& manifest, const GuiEventSender& events);

}  // namespace launcher
