#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "platform/linux/open_retrying.h"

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

// A descriptor closed when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool is_open() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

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
    default:
      return lock_error(LockFailure::Refused, code);
  }
}

// What a failure to lock an open file says.
LockError flock_failure(int code) {
  switch (code) {
    case EWOULDBLOCK:
      return lock_error(LockFailure::Busy, code);
    case ENOLCK:
    case ENOSYS:
    case EOPNOTSUPP:
      return lock_error(LockFailure::NoLocks, code);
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
  const Descriptor listing(open_retrying_at(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing.is_open()) return lock_error(LockFailure::Refused, errno);
  int polls = 0;
  while (::flock(listing.get(), LOCK_EX | LOCK_NB) != 0) {
    const int code = errno;
    if (code != EWOULDBLOCK && code != EINTR) return flock_failure(code);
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

// Whether `path` names the file open at `fd`, without following a link.
bool still_named(int fd, const char* path) { return still_named_at(AT_FDCWD, path, fd); }

// Opens the lock file `name` in `folder` for reading, making it when it is
// missing. One that is there is opened as it is: a shared folder may hold
// another user's, whose opening with O_CREAT the system may refuse. -1 with
// errno set (EEXIST: another taker made it first).
int open_lock_file(int folder, const char* name) {
  // Read-only: a lock needs no more, and a link planted under the name (a
  // hard one included) is never written through.
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  const int fd = open_retrying_at(folder, name, kFlags);
  if (fd >= 0 || errno != ENOENT) return fd;
  const int made = open_retrying_at(folder, name, kFlags | O_CREAT | O_EXCL, 0644);
  // Readable whatever the umask, so that every user of a shared folder can
  // lock it; an empty file tells nobody anything.
  if (made >= 0) (void)::fchmod(made, 0644);
  return made;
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
  const Descriptor folder(::open(parent_of(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder.is_open()) return std::unexpected(lock_error(LockFailure::Unreachable, errno));
  const std::string name_text = path.filename().string();
  const char* name = name_text.c_str();
  for (int round = 0; round < kLockRounds; ++round) {
    Descriptor file(open_lock_file(folder.get(), name));
    if (!file.is_open()) {
      const int code = errno;
      if (code == EEXIST) continue;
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
    int locked = 0;
    do {
      locked = ::flock(file.get(), LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) return std::unexpected(flock_failure(errno));
    if (still_named_at(folder.get(), name, file.get())) return FileLock::adopt(file.release(), path);
    // The holder before us removed the file as it let go: the lock on the
    // removed file guards nothing, so the name is opened again.
  }
  return std::unexpected(lock_error(LockFailure::Busy, EWOULDBLOCK));
}

}  // namespace launcher::platform
