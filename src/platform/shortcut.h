// A shortcut to a program on the user's desktop: a shell link (".lnk") on
// Windows, a desktop entry (".desktop") on Linux. Made only where no file of
// its name is yet; an existing one is never changed.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace launcher::platform {

struct ProgramShortcut {
  // The shortcut's file name without its extension, also its shown name and
  // description (comment).
  std::string name;
  // The program's full path.
  std::filesystem::path target;
  // The folder the program starts in; none when its path has no folder.
  std::optional<std::filesystem::path> working_dir;
  // Systems whose shortcuts name a picture file (Linux) keep the icon here
  // and write `icon_png` to it when the file is missing; none: no icon line.
  // A shell link takes the program's own first icon and ignores both.
  std::optional<std::filesystem::path> icon_file;
  std::string_view icon_png;
};

// Makes sure the user's desktop folder holds `shortcut`. When a file of its
// name is already there, nothing is touched and the result is success.
// Otherwise the shortcut is created; an error is the text of the step that
// failed, with the system's error text after the step's name:
//   - Windows, in order: "CoInitializeEx: {}" (apartment-threaded, once per
//     call, uninitialised on every way out), "SHGetKnownFolderPath(Desktop): {}",
//     "рабочий стол: пустой путь", then on an IShellLinkW from
//     CoCreateInstance(CLSID_ShellLink): "CoCreateInstance(ShellLink): {}",
//     "SetPath: {}", "SetWorkingDirectory: {}" (only with a working folder),
//     "SetIconLocation: {}" (the target, index 0), "SetDescription: {}",
//     "IPersistFile: {}", "Save(.lnk): {}" (remembered as the link's file).
//     COM errors read as the system's message for the code, a blank and the
//     code as "(0x" and eight upper-case hex digits ")"; the code alone when
//     the system has no message for it.
//   - Linux: "рабочий стол: пустой путь" (no desktop folder can be named),
//     "Save(.desktop): {}" (the entry), "Save(.png): {}" (the icon file). The
//     entry is written under a temporary name and renamed, so a failed write
//     leaves no half-written entry.
// Blocking; call it on a thread of its own.
[[nodiscard]] std::expected<void, std::string> ensure_desktop_shortcut_file(const ProgramShortcut& shortcut);

}  // namespace launcher::platform
