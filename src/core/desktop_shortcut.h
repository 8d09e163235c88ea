// The launcher's shortcut on the player's desktop: made at every normal start
// when the desktop has none of its name, never changed once it is there.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace launcher {

inline constexpr std::string_view kDefaultShortcutName = "Launcher";
// The icon file that desktops naming a picture file show, beside the
// per-user settings.
inline constexpr std::string_view kShortcutIconFileName = "launcher_logo.png";

// The shortcut's name: the executable's file name up to its last dot
// ("game.beta.exe" gives "game.beta"). A name without a dot, one whose only
// dot leads, and ".." are taken whole; no file name, or one that is not
// UTF-8, gives "Launcher".
[[nodiscard]] std::string shortcut_name(const std::filesystem::path& executable);

// Creates the desktop shortcut to `executable` when none of its name is on
// the desktop. A failure is one debug record "ярлык на рабочем столе: {}"
// with the failing step's text, and nothing else; success logs nothing.
// `icon_png` is the picture for systems whose shortcuts name an image file.
void ensure_desktop_shortcut(const std::expected<std::filesystem::path, std::string>& executable,
                             std::string_view icon_png);
// The same for the running executable.
void ensure_desktop_shortcut(std::string_view icon_png);

// Runs ensure_desktop_shortcut on a thread of its own that nobody joins.
// Failing to start the thread throws (an internal failure).
void start_desktop_shortcut_thread(std::string_view icon_png);
// Waits at most `limit` for a thread started above to finish; true when it
// has (or none was started). For a process about to end, so that it does not
// cut the shortcut short.
bool wait_for_desktop_shortcut(std::chrono::milliseconds limit);

}  // namespace launcher
