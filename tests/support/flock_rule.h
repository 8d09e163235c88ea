// File systems' rules for flock(2) that this machine cannot mount, kept for
// every lock the launcher takes while one of these objects lives (and in
// the processes forked meanwhile).
#pragma once

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "platform/linux/flock_call.h"

namespace launcher::testing {

class FlockRule {
 public:
  explicit FlockRule(platform::linux_files::FlockCall call) : before_(platform::linux_files::replace_flock_call(call)) {}
  FlockRule(const FlockRule&) = delete;
  FlockRule& operator=(const FlockRule&) = delete;
  ~FlockRule() { platform::linux_files::replace_flock_call(before_); }

 private:
  platform::linux_files::FlockCall before_;
};

// An NFS client: an exclusive lock only through a descriptor open for
// writing, else EBADF.
struct AsOnNfs : FlockRule {
  AsOnNfs()
      : FlockRule([](int fd, int operation) {
          const int mode = ::fcntl(fd, F_GETFL);
          if ((operation & LOCK_EX) != 0 && mode >= 0 && (mode & O_ACCMODE) == O_RDONLY) {
            errno = EBADF;
            return -1;
          }
          return ::flock(fd, operation);
        }) {}
};

// A file system that keeps no locks at all.
struct NoLocksKept : FlockRule {
  NoLocksKept()
      : FlockRule([](int, int) {
          errno = ENOLCK;
          return -1;
        }) {}
};

}  // namespace launcher::testing
