/*
 * Checks and normalises manifest paths with Windows syntax on every platform.
 * windows_prefix_length measures a drive, UNC, verbatim or device prefix by walking components
 * with component_end and has_word_at. validate_relative_path refuses a leading separator or any
 * such prefix, then rebuilds the path from split_path_components, dropping "." and refusing "..",
 * drive-like components and NUL bytes. names_game_client and join_manifest_path both go through
 * validate_relative_path, so they accept exactly the same paths.
 */
#include "patch/paths.h"

#include "core/text.h"

namespace launcher {
namespace {

constexpr std::string_view kEmpty = "путь пустой";
constexpr std::string_view kAbsolute = "абсолютные пути запрещены";
constexpr std::string_view kEscapes = "путь выходит за пределы каталога игры";
constexpr std::string_view kNoSegments = "путь не содержит допустимых сегментов";

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// End of the component that starts at `from`.
std::size_t component_end(std::string_view path, std::size_t from) {
  while (from < path.size() && !is_path_separator(path[from])) ++from;
  return from;
}

// Whether `path` continues at `at` with `word` and then a separator.
bool has_word_at(std::string_view path, std::size_t at, std::string_view word) {
  // The strict size test means a separator must follow the word: "\\?" alone does not match.
  return path.size() > at + word.size() && path.substr(at, word.size()) == word &&
         is_path_separator(path[at + word.size()]);
}

}  // namespace

bool begins_with_drive(std::string_view text) {
  return text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':';
}

std::size_t windows_prefix_length(std::string_view path) {
  if (path.size() >= 2 && is_path_separator(path[0]) && is_path_separator(path[1])) {
    if (has_word_at(path, 2, "?")) {
      if (has_word_at(path, 4, "UNC")) {
        // 8 is the index just past "\\?\UNC\"; the prefix runs through the share, e.g.
        // "\\?\UNC\srv\share\x" gives 17.
        const std::size_t server_end = component_end(path, 8);
        return server_end < path.size() ? component_end(path, server_end + 1) : server_end;
      }
      // "\\?\C:" is six bytes; the drive's root separator is not part of the prefix.
      if (begins_with_drive(path.substr(4))) return 6;
      return component_end(path, 4);
    }
    if (has_word_at(path, 2, ".")) return component_end(path, 4);
    const std::size_t server_end = component_end(path, 2);
    // A plain UNC path: server, then share; "\\srv\share\f" gives 11, and with no share the server
    // alone counts.
    return server_end < path.size() ? component_end(path, server_end + 1) : server_end;
  }
  return begins_with_drive(path) ? 2 : 0;
}

bool is_windows_absolute(std::string_view path) {
  const std::size_t prefix = windows_prefix_length(path);
  if (prefix == 0) return false;
  // "C:x" is relative to the drive's current folder, so it has a prefix yet is not absolute; only
  // "C:\" or "C:/" with more counts.
  if (prefix == 2 && begins_with_drive(path)) return path.size() > 2 && is_path_separator(path[2]);
  return true;
}

std::vector<std::string_view> split_path_components(std::string_view path) {
  std::vector<std::string_view> components;
  std::size_t at = 0;
  while (at < path.size()) {
    const std::size_t end = component_end(path, at);
    if (end > at) components.push_back(path.substr(at, end - at));
    // Past the separator; at the end at becomes size + 1 and the loop stops.
    at = end + 1;
  }
  return components;
}

std::expected<std::string, std::string> validate_relative_path(std::string_view text) {
  const std::string_view trimmed = trim_unicode_whitespace(text);
  if (trimmed.empty()) return std::unexpected(std::string(kEmpty));
  // Any prefix is refused, so a drive-relative "C:x" fails here although is_windows_absolute calls
  // it relative.
  if (is_path_separator(trimmed[0]) || windows_prefix_length(trimmed) != 0) {
    return std::unexpected(std::string(kAbsolute));
  }
  std::string normalized;
  for (const std::string_view component : split_path_components(trimmed)) {
    if (component == "..") return std::unexpected(std::string(kEscapes));
    // A drive beyond the first component, e.g. "a/C:x", is refused too.
    if (begins_with_drive(component)) return std::unexpected(std::string(kAbsolute));
    if (component == ".") continue;
    // No file system can hold a NUL byte in a name; on Linux it would cut the
    // name short and make it another file.
    if (component.find('\0') != std::string_view::npos) return std::unexpected(std::string(kNoSegments));
    // Separators are rewritten as single "/", so "a\\b//c" becomes "a/b/c".
    if (!normalized.empty()) normalized += '/';
    normalized += component;
  }
  // A path made only of "." and separators, e.g. "./.", ends here.
  if (normalized.empty()) return std::unexpected(std::string(kNoSegments));
  return normalized;
}

bool names_game_client(std::string_view game_exe, std::string_view manifest_path) {
  const auto wanted = validate_relative_path(game_exe);
  const auto listed = validate_relative_path(manifest_path);
  // An invalid game_exe matches nothing, not even an identical invalid manifest path.
  return wanted && listed && *listed == *wanted;
}

std::expected<std::filesystem::path, std::string> join_manifest_path(const std::filesystem::path& game_folder,
                                                                     std::string_view text) {
  auto normalized = validate_relative_path(text);
  if (!normalized) return std::unexpected(std::move(normalized.error()));
  std::filesystem::path path = game_folder;
  // Split again so each segment is appended through std::filesystem and gets the platform's
  // separator.
  for (const std::string_view segment : split_path_components(*normalized)) path /= std::string(segment);
  return path;
}

}  // namespace launcher
