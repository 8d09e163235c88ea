#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "platform/linux/flock_call.h"
#include "platform/linux/open_retrying.h"
#include "platform/linux/owned_fd.h"

namespace launcher::platform {
namespace {

// Rounds of opening and locking: the file may be removed by its last holder
// between our open and our lock, another taker may make it between our look
// and ours, and a link found under the name is removed before the next round.
constexpr int kLockRounds = 5;

using linux_files::open_retrying_at;

// How long a taker waits for another one that is replacing a link in the
// same folder: a few system calls' time, so only a hang waits it out.
constexpr int kFolderLockPolls = 200;
constexpr useconds_t kFolderLockPoll = 10'000;

using linux_files::OwnedFd;

std::atomic<linux_files::FlockCall> flock_call{nullptr};

// flock(2), or what a test put in its place, made again while a signal
// interrupts it.
int lock_descriptor(int fd, int operation) {
  const linux_files::FlockCall call = flock_call.load();
  int result = 0;
  do {
    result = call != nullptr ? call(fd, operation) : ::flock(fd, operation);
  } while (result != 0 && errno == EINTR);
  return result;
}

std::error_code error_of(int code) { return {code != 0 ? code : EIO, std::generic_category()}; }

LockError lock_error(LockFailure failure, int code) { return {failure, error_of(code)}; }

// What a failure to open, make or remove the lock file's name says.
LockError name_failure(int code) {
  switch (code) {
    case EACCES:
    case EPERM:
    case EROFS:
      return lock_error(LockFailure::Denied, code);
    case ENOENT:
    case ENOTDIR:
      // The folder went away meanwhile.
      return lock_error(LockFailure::Unreachable, code);
    case ENOSPC:
    case EDQUOT:
      return lock_error(LockFailure::NoSpace, code);
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOBUFS:
    case EIO:
      return lock_error(LockFailure::SystemShort, code);
    default:
      return lock_error(LockFailure::Refused, code);
  }
}

// What a failure to open the lock file's folder says.
LockError folder_failure(int code) {
  const LockError by_name = name_failure(code);
  const bool short_of_room = by_name.failure == LockFailure::NoSpace || by_name.failure == LockFailure::SystemShort;
  return short_of_room ? by_name : lock_error(LockFailure::Unreachable, code);
}

// What a failure to lock an open file says; `writable`: whether the
// descriptor was open for writing.
LockError flock_failure(int code, bool writable) {
  switch (code) {
    case EWOULDBLOCK:
      return lock_error(LockFailure::Busy, code);
    case ENOLCK:
    case ENOSYS:
    case EOPNOTSUPP:
      return lock_error(LockFailure::NoLocks, code);
    case EBADF:
      // A file system that locks only what is open for writing (NFS).
      return lock_error(writable ? LockFailure::Refused : LockFailure::NeedsWrite, code);
    default:
      return lock_error(LockFailure::Refused, code);
  }
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::string parent_of(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

// Removes the symbolic link `name` in `folder` (never what it points to),
// so that a lock file can be made in its place. Two takers may do this at
// once: while one looks at the name and removes the link it holds a lock on
// the folder, so the other never removes the lock file made after the link
// went. Nothing, or what prevented it.
std::optional<LockError> remove_link(int folder, const char* name) {
  // The folder's lock needs the folder open for reading, which a folder
  // that may be written but not listed refuses: the link stays for the
  // player to remove.
  const OwnedFd listing(open_retrying_at(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing.is_open()) return lock_error(LockFailure::Refused, errno);
  int polls = 0;
  while (lock_descriptor(listing.get(), LOCK_EX | LOCK_NB) != 0) {
    const int code = errno;
    // A folder cannot be open for writing: where the file system locks only
    // what is (NFS), the link stays for the player to remove too.
    if (code != EWOULDBLOCK) return flock_failure(code, true);
    // Another launcher is making the lock file: it is at work in the folder.
    if (++polls == kFolderLockPolls) return lock_error(LockFailure::Busy, EWOULDBLOCK);
    ::usleep(kFolderLockPoll);
  }
  // Closing the listing lets go of the folder's lock.
  struct stat named {};
  if (::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? std::nullopt : std::optional(name_failure(errno));
  }
  // Another taker has replaced it already.
  if (!S_ISLNK(named.st_mode)) return std::nullopt;
  if (::unlinkat(folder, name, 0) != 0 && errno != ENOENT) return name_failure(errno);
  return std::nullopt;
}

// Whether `name` in `folder` names the file open at `fd`, without
// following a link.
bool still_named_at(int folder, const char* name, int fd) {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 && ::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         same_file(held, named);
}

// Opens the lock file `name` in `folder` for reading, making it when it is
// missing. One that is there is opened as it is: a shared folder may hold
// another user's, whose opening with O_CREAT the system may refuse. -1 with
// errno set (EEXIST: another taker made it first).
int open_lock_file(int folder, const char* name) {
  // Read-only: a local lock needs no more, and a link planted under the
  // name (a hard one included) is never written through.
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  const int fd = open_retrying_at(folder, name, kFlags);
  if (fd >= 0 || errno != ENOENT) return fd;
  const int made = open_retrying_at(folder, name, kFlags | O_CREAT | O_EXCL, 0644);
  // Readable whatever the umask, so that every user of a shared folder can
  // lock it; an empty file tells nobody anything.
  if (made >= 0) (void)::fchmod(made, 0644);
  return made;
}

// Puts in place of the regular file open read-only at `file` the same file
// opened for writing, where this process may: never truncated and never
// written, only locked. Opened by name, so it is taken only while the name
// still names the same file. Whether it was.
bool open_for_writing(int folder, const char* name, OwnedFd& file) {
  OwnedFd again(open_retrying_at(folder, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat held {};
  struct stat reopened {};
  if (!again.is_open() || ::fstat(file.get(), &held) != 0 || ::fstat(again.get(), &reopened) != 0 ||
      !same_file(held, reopened)) {
    return false;
  }
  file = std::move(again);
  return true;
}

// Locks the regular file open at `file`: read-only where that serves, else
// (NFS locks a file exclusively only through a descriptor open for writing)
// through the same file opened for writing, where this process may. 0, or
// -1 with errno set and `writable` telling whether a writable one failed.
int lock_lock_file(int folder, const char* name, OwnedFd& file, bool& writable) {
  writable = false;
  if (lock_descriptor(file.get(), LOCK_EX | LOCK_NB) == 0) return 0;
  if (errno != EBADF) return -1;
  if (!open_for_writing(folder, name, file)) {
    errno = EBADF;
    return -1;
  }
  writable = true;
  return lock_descriptor(file.get(), LOCK_EX | LOCK_NB);
}

// Whether this user may remove `name` from `folder`: they may write the
// folder, and where it is sticky, the file or the folder is theirs. For a
// lock file that refuses them, removing it is the cure.
bool removable_here(int folder, const char* name) {
  struct stat named {};
  struct stat folder_facts {};
  if (::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || ::fstat(folder, &folder_facts) != 0 ||
      ::faccessat(folder, ".", W_OK | X_OK, AT_EACCESS) != 0) {
    return false;
  }
  const uid_t user = ::geteuid();
  return (folder_facts.st_mode & S_ISVTX) == 0 || named.st_uid == user || folder_facts.st_uid == user;
}

}  // namespace

linux_files::FlockCall linux_files::replace_flock_call(FlockCall call) { return flock_call.exchange(call); }

FileLock::~FileLock() { release(); }

FileLock::FileLock(FileLock&& other) noexcept
    : native_(std::exchange(other.native_, -1)),
      folder_(std::exchange(other.folder_, -1)),
      path_(std::move(other.path_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    native_ = std::exchange(other.native_, -1);
    folder_ = std::exchange(other.folder_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

bool FileLock::still_named() const {
  return native_ >= 0 && still_named_at(AT_FDCWD, path_.c_str(), static_cast<int>(native_));
}

void FileLock::release() {
  if (folder_ >= 0) ::close(static_cast<int>(std::exchange(folder_, -1)));
  if (native_ < 0) return;
  // Closing the last descriptor of the open file lets go of its lock.
  ::close(static_cast<int>(std::exchange(native_, -1)));
}

void FileLock::release_removing_file() {
  if (native_ < 0) return;
  const std::string name = path_.filename().string();
  if (still_named_at(static_cast<int>(folder_), name.c_str(), static_cast<int>(native_))) {
    ::unlinkat(static_cast<int>(folder_), name.c_str(), 0);
  }
  release();
}

std::expected<FileLock, LockError> try_lock_file(const std::filesystem::path& path) {
  OwnedFd folder(open_retrying_at(AT_FDCWD, parent_of(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder.is_open()) return std::unexpected(folder_failure(errno));
  const std::string name_text = path.filename().string();
  const char* name = name_text.c_str();
  for (int round = 0; round < kLockRounds; ++round) {
    OwnedFd file(open_lock_file(folder.get(), name));
    if (!file.is_open()) {
      const int code = errno;
      if (code == EEXIST) continue;
      if (code == EACCES && removable_here(folder.get(), name)) {
        return std::unexpected(lock_error(LockFailure::Refused, code));
      }
      if (code != ELOOP) return std::unexpected(name_failure(code));
      // A link under the name (a folder copied as a tree of links brings its
      // lock file as one) is never followed: it goes, and the name is opened
      // again. Another taker may have replaced it already.
      struct stat named {};
      if (::fstatat(folder.get(), name, &named, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(named.st_mode)) {
        if (const auto failure = remove_link(folder.get(), name)) return std::unexpected(*failure);
      }
      continue;
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return std::unexpected(lock_error(LockFailure::Refused, errno));
    if (!S_ISREG(info.st_mode)) {
      return std::unexpected(lock_error(LockFailure::Refused, S_ISDIR(info.st_mode) ? EISDIR : EINVAL));
    }
    bool writable = false;
    if (lock_lock_file(folder.get(), name, file, writable) != 0) {
      return std::unexpected(flock_failure(errno, writable));
    }
    if (still_named_at(folder.get(), name, file.get())) return FileLock::adopt(file.release(), folder.release(), path);
    // The holder before us removed the file as it let go: the lock on the
    // removed file guards nothing, so the name is opened again.
  }
  return std::unexpected(lock_error(LockFailure::Busy, EWOULDBLOCK));
}

}  // namespace launcher::platform
