// Opening a file without giving up when a signal interrupts the call.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cerrno>

namespace launcher::platform::linux_files {

// openat(2) of `name` in the folder open at `folder` (AT_FDCWD: the current
// one), made again while a signal interrupts it. The descriptor, or -1 with
// errno set.
inline int open_retrying_at(int folder, const char* name, int flags, mode_t mode = 0) {
  int fd = -1;
  do {
    fd = ::openat(folder, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

inline int open_retrying(const char* path, int flags, mode_t mode = 0) {
  return open_retrying_at(AT_FDCWD, path, flags, mode);
}

}  // namespace launcher::platform::linux_files
