/*
 * Flushes a file or folder to disk through fsync on a read-only descriptor.
 */
#include "platform/file_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/open_retrying.h"

namespace launcher::platform {

std::error_code sync_file(const std::filesystem::path& path) {
  const int fd = linux_files::open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {errno, std::generic_category()};
  std::error_code result;
  // fsync is called again only while a signal interrupts it; any other error ends the loop and is
  // returned after the close.
  while (::fsync(fd) != 0) {
    if (errno != EINTR) {
      result = {errno, std::generic_category()};
      break;
    }
  }
  ::close(fd);
  return result;
}

}  // namespace launcher::platform
