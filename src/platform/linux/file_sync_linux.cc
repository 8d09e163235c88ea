#include "platform/file_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace launcher::platform {

std::error_code sync_file(const std::filesystem::path& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {errno, std::generic_category()};
  std::error_code result;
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
