// Rules for the file paths a manifest names: every path is relative to the
// game folder, in Windows syntax ("/" and "\" both separate) on every
// platform, and may never be absolute, name a drive or climb out.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace launcher {

// The path's segments joined with "/", or one of the texts "путь пустой",
// "абсолютные пути запрещены", "путь выходит за пределы каталога игры",
// "путь не содержит допустимых сегментов".
[[nodiscard]] std::expected<std::string, std::string> validate_relative_path(std::string_view text);

// Whether the manifest path names the game client, the file that
// `game_exe` of the configuration names inside the game folder: both valid
// and the same once normalised.
[[nodiscard]] bool names_game_client(std::string_view game_exe, std::string_view manifest_path);

// The file under `game_folder` that a manifest path names; the error is the
// text of validate_relative_path unchanged.
[[nodiscard]] std::expected<std::filesystem::path, std::string> join_manifest_path(
    const std::filesystem::path& game_folder, std::string_view text);

// Windows path syntax, applied to every path that comes from outside.
[[nodiscard]] constexpr bool is_path_separator(char c) { return c == '/' || c == '\\'; }
// An ASCII letter followed by a colon: a drive when it starts a path.
[[nodiscard]] bool begins_with_drive(std::string_view text);
// Bytes taken by a leading drive ("C:"), UNC ("\\server\share"), verbatim
// ("\\?\C:", "\\?\UNC\server\share", "\\?\name") or device ("\\.\name")
// prefix; 0 when there is none. Either separator counts.
[[nodiscard]] std::size_t windows_prefix_length(std::string_view path);
// A drive with a root ("C:\x"), or a UNC, verbatim or device prefix.
[[nodiscard]] bool is_windows_absolute(std::string_view path);
// The components between separators, empty ones (repeated, leading or
// trailing separators) left out.
[[nodiscard]] std::vector<std::string_view> split_path_components(std::string_view path);

}  // namespace launcher
