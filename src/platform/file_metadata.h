// What the local check needs to know of a file without reading it: whether
// it is a regular file, its length and its modification time, in one query.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>

namespace launcher::platform {

struct FileMetadata {
  bool regular = false;  // a regular file (links followed)
  uint64_t size = 0;
  // Last modification, in whole seconds since 1970 (negative before it,
  // rounded towards the earlier second).
  int64_t modified_unix_sec = 0;
};

// One metadata query of `path`, following links.
[[nodiscard]] std::expected<FileMetadata, std::error_code> read_file_metadata(const std::filesystem::path& path);

}  // namespace launcher::platform
