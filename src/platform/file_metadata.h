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

// One file as it stands: which file it is (device and inode) and what tells
// a change of its content without reading it (its length and the times of
// its last write and of its last change of any kind, which no program can
// set back).
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;

  [[nodiscard]] bool operator==(const FileIdentity&) const = default;
  [[nodiscard]] bool same_file(const FileIdentity& other) const {
    return device == other.device && inode == other.inode;
  }
};

// The identity of the file at `path`, following links.
[[nodiscard]] std::expected<FileIdentity, std::error_code> read_file_identity(const std::filesystem::path& path);

}  // namespace launcher::platform
