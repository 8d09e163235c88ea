/*
 * Reads a file's facts through one stat() call that follows links. read_file_metadata keeps the
 * type, size and modification second, and read_file_identity turns the same call into a
 * FileIdentity through identity_of, which the header shares with code that already holds a struct
 * stat. Both report a failed call as its errno in the generic category.
 */
#include "platform/file_metadata.h"
#include "platform/linux/stat_identity.h"

#include <sys/stat.h>

#include <cerrno>

namespace launcher::platform {

std::expected<FileMetadata, std::error_code> read_file_metadata(const std::filesystem::path& path) {
  struct stat facts {};
  if (::stat(path.c_str(), &facts) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return FileMetadata{.regular = S_ISREG(facts.st_mode),
                      .size = static_cast<uint64_t>(facts.st_size),
                      .modified_unix_sec = static_cast<int64_t>(facts.st_mtim.tv_sec)};
}

FileIdentity identity_of(const struct stat& info) {
  // Both times become nanoseconds since the epoch, so 2 s and 500 ns give 2'000'000'500.
  return FileIdentity{static_cast<uint64_t>(info.st_dev),
                      static_cast<uint64_t>(info.st_ino),
                      static_cast<uint64_t>(info.st_size),
                      static_cast<int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
                      static_cast<int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec};
}

std::expected<FileIdentity, std::error_code> read_file_identity(const std::filesystem::path& path) {
  struct stat facts {};
  if (::stat(path.c_str(), &facts) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return identity_of(facts);
}

}  // namespace launcher::platform
