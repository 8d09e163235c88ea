#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace launcher::platform {
namespace {

// Rounds of opening and locking: the file may be removed by its last holder
// between our open and our lock, and a link found under the name is removed
// before the next round.
constexpr int kLockRounds = 5;

std::error_code error_of(int code) { return {code != 0 ? code : EIO, std::generic_category()}; }

LockError failure_of(int code) {
  switch (code) {
    case EACCES:
    case EPERM:
    case EROFS:
    case ENOENT:
    case ENOTDIR:
    case ENOLCK:
    case ENOSYS:
    case EOPNOTSUPP:
      return {LockFailure::Unavailable, error_of(code)};
    default:
      return {LockFailure::Refused, error_of(code)};
  }
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// How long a taker waits for another one that is replacing a link in the
// same folder: a few system calls' time, so only a hang waits it out.
constexpr int kFolderLockPolls = 200;
constexpr useconds_t kFolderLockPoll = 10'000;

std::string parent_of(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

// Removes the symbolic link at `path` (never what it points to), so that a
// lock file can be made in its place. Two takers may do this at once: while
// one looks at the name and removes the link it holds a lock on the folder,
// so the other never removes the lock file made after the link went. Zero,
// or the errno of what prevented it.
int remove_link(const std::filesystem::path& path) {
  const int folder = ::open(parent_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return errno;
  int polls = 0;
  while (::flock(folder, LOCK_EX | LOCK_NB) != 0) {
    if ((errno != EWOULDBLOCK && errno != EINTR) || ++polls == kFolderLockPolls) {
      const int code = errno == EINTR ? EWOULDBLOCK : errno;
      ::close(folder);
      return code;
    }
    ::usleep(kFolderLockPoll);
  }
  struct stat named {};
  int code = 0;
  if (::lstat(path.c_str(), &named) == 0 && S_ISLNK(named.st_mode) && ::unlink(path.c_str()) != 0) code = errno;
  // Closing the folder lets go of its lock.
  ::close(folder);
  return code == ENOENT ? 0 : code;
}

// Whether this process may make and remove files in the folder of `path`.
bool folder_writable(const std::filesystem::path& path) {
  return ::faccessat(AT_FDCWD, parent_of(path).c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

// Whether `path` names the file open at `fd`, without following a link.
bool still_named(int fd, const char* path) {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 && ::lstat(path, &named) == 0 && same_file(held, named);
}

}  // namespace

FileLock::~FileLock() { release(); }

FileLock::FileLock(FileLock&& other) noexcept
    : native_(std::exchange(other.native_, -1)), path_(std::move(other.path_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    native_ = std::exchange(other.native_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

void FileLock::release() {
  if (native_ < 0) return;
  // Closing the last descriptor of the open file lets go of its lock.
  ::close(static_cast<int>(std::exchange(native_, -1)));
}

void FileLock::release_removing_file() {
  if (native_ < 0) return;
  if (still_named(static_cast<int>(native_), path_.c_str())) ::unlink(path_.c_str());
  release();
}

std::expected<FileLock, LockError> try_lock_file(const std::filesystem::path& path) {
  const char* name = path.c_str();
  for (int round = 0; round < kLockRounds; ++round) {
    int fd = -1;
    do {
      // Read-only: a lock needs no more, and a link planted under the name
      // (a hard one included) is never written through.
      fd = ::open(name, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      const int code = errno;
      struct stat named {};
      const bool present = ::lstat(name, &named) == 0;
      if (code == ELOOP && (present || errno == ENOENT)) {
        // A link under the name (a folder copied as a tree of links brings
        // its lock file as one) is never followed: it goes, and the name is
        // opened again. Another taker may have replaced it already.
        if (present && S_ISLNK(named.st_mode)) {
          if (const int removed = remove_link(path); removed != 0) return std::unexpected(failure_of(removed));
        }
        continue;
      }
      // A lock file this process may not open, in a folder it may write: the
      // game's files could be changed there, but not under the lock.
      if ((code == EACCES || code == EPERM) && present && folder_writable(path)) {
        return std::unexpected(LockError{LockFailure::Refused, error_of(code)});
      }
      return std::unexpected(failure_of(code));
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      ::close(fd);
      return std::unexpected(LockError{LockFailure::Refused, std::make_error_code(std::errc::invalid_argument)});
    }
    int locked = 0;
    do {
      locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
      const int code = errno;
      ::close(fd);
      if (code == EWOULDBLOCK) return std::unexpected(LockError{LockFailure::Busy, error_of(code)});
      return std::unexpected(failure_of(code));
    }
    if (still_named(fd, name)) return FileLock::adopt(fd, path);
    // The holder before us removed the file as it let go: the lock on the
    // removed file guards nothing, so the name is opened again.
    ::close(fd);
  }
  return std::unexpected(LockError{LockFailure::Busy, error_of(EWOULDBLOCK)});
}

}  // namespace launcher::platform
