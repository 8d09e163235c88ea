// The text side of a Linux desktop shortcut: which folder the user's desktop
// is (user-dirs.dirs), and the desktop entry that starts a program.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shortcut.h"

namespace launcher::platform::linux_desktop {

// The desktop folder that a user-dirs.dirs text names: the last
// XDG_DESKTOP_DIR line whose value is "$HOME/..." or an absolute path, with
// backslash escapes undone; else `home`/Desktop. Empty when the answer needs
// a home folder and there is none.
[[nodiscard]] std::filesystem::path desktop_dir_from_user_dirs(std::optional<std::string_view> user_dirs_text,
                                                               std::string_view home);

// The desktop folder of this user: $XDG_CONFIG_HOME (absolute), else
// $HOME/.config, holds user-dirs.dirs. Empty when none can be named.
[[nodiscard]] std::filesystem::path user_desktop_dir();

// One argument of an Exec line: in double quotes with ", `, $ and \ escaped,
// "%" doubled, then escaped as a desktop-entry string value.
[[nodiscard]] std::string quote_exec_argument(std::string_view argument);

// A desktop-entry string value: \, line feed, tab and carriage return escaped.
[[nodiscard]] std::string escape_string_value(std::string_view text);

// The whole entry for `shortcut` (its texts and paths UTF-8), with Icon=
// naming `icon_file` when given.
[[nodiscard]] std::string desktop_entry_text(const ProgramShortcut& shortcut,
                                             const std::optional<std::filesystem::path>& icon_file);

}  // namespace launcher::platform::linux_desktop
