#include "platform/file_metadata.h"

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

std::expected<FileStamp, std::error_code> read_file_stamp(const std::filesystem::path& path) {
  struct stat facts {};
  if (::stat(path.c_str(), &facts) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  const auto nsec = [](const timespec& time) { return static_cast<int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec; };
  return FileStamp{.device = static_cast<uint64_t>(facts.st_dev),
                   .inode = static_cast<uint64_t>(facts.st_ino),
                   .size = static_cast<uint64_t>(facts.st_size),
                   .modified_unix_nsec = nsec(facts.st_mtim),
                   .changed_unix_nsec = nsec(facts.st_ctim)};
}

}  // namespace launcher::platform
