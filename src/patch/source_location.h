// Update source texts (an http(s) base address, a file URL or a folder path)
// parsed into a location, file references resolved under a local source
// folder without leaving it, address joining and the short source label.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/update_sources.h"

namespace launcher {

// An http:// or https:// base address, trimmed, without trailing "/".
struct RemoteSource {
  std::string url;
  bool operator==(const RemoteSource&) const = default;
};

// A folder: the trimmed source text itself, or the path of a file URL.
struct LocalSource {
  std::filesystem::path path;
  bool operator==(const LocalSource&) const = default;
};

using SourceLocation = std::variant<RemoteSource, LocalSource>;

// Fails with "источник обновлений не указан" for blank text, or with the
// file URL texts ("Некорректный file URL источника обновлений: {}", or
// file_url_to_path_error()).
[[nodiscard]] std::expected<SourceLocation, std::string> parse_update_source(std::string_view text);

// Appends the components of `relative` ("/" and "\" separate) to `base`.
// Drive, UNC and device prefixes, root separators and "." are dropped; ".."
// or a component that would name a drive fails with
// "Путь '{}' выходит за пределы локальной папки обновлений".
[[nodiscard]] std::expected<std::filesystem::path, std::string> join_under_base_dir(
    const std::filesystem::path& base, std::string_view relative);

// The file a reference names for a local source folder: a file URL's path,
// an http(s) address's path under the folder, an absolute path unchanged, or
// anything else joined under the folder.
[[nodiscard]] std::expected<std::filesystem::path, std::string> resolve_update_file(
    const std::filesystem::path& base, std::string_view reference);

// base without trailing "/", one "/", relative without leading "/" and with
// every "\" turned into "/". Nothing is encoded.
[[nodiscard]] std::string join_url(std::string_view base, std::string_view relative);

// "Не удалось преобразовать file URL в локальный путь".
[[nodiscard]] std::string file_url_to_path_error();

// The label a status line shows for the source at `address`: the matching
// source's label, else the host of a remote address, else the translated
// local or unknown label.
[[nodiscard]] std::string source_display_label(std::string_view language, std::string_view address,
                                               const std::vector<UpdateSource>& sources);

}  // namespace launcher
