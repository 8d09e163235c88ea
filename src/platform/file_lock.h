// An exclusive lock that other processes see, held on a lock file: while one
// holder has it nobody else gets it, and the system lets go of it when the
// holder's process ends, however it ends, so a killed program never leaves a
// stale lock behind.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>

namespace launcher::platform {

class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  [[nodiscard]] bool is_held() const { return native_ >= 0; }
  // Whether the file this lock holds is still the one its path names now,
  // looked up afresh through every part of the path (a link at the last
  // step not followed): false once the file was removed, or the folder
  // removed or moved away, even where a file of that name was made again.
  // False when not held.
  [[nodiscard]] bool still_named() const;

  // Lets go of the lock; the lock file stays. Nothing when not held.
  void release();
  // Removes the lock file (while it still is the file this lock holds) and
  // then lets go. Safe against a taker who opened the file just before: a
  // lock is only taken on a file that still has the name afterwards. The
  // name is looked at and removed in the folder the lock was taken in.
  void release_removing_file();

  // For the platform's implementation only: the locked file and the folder
  // it was found in, both owned from here on.
  [[nodiscard]] static FileLock adopt(std::intptr_t native, std::intptr_t folder, std::filesystem::path path) {
    FileLock lock;
    lock.native_ = native;
    lock.folder_ = folder;
    lock.path_ = std::move(path);
    return lock;
  }

 private:
  std::intptr_t native_ = -1;
  std::intptr_t folder_ = -1;
  std::filesystem::path path_;
};

enum class LockFailure {
  // Another holder has the lock now, or another taker is making the lock
  // file in place of a link under its name.
  Busy,
  // The file system keeps no locks at all: nobody can hold one there.
  NoLocks,
  // This process may not make, open or replace the lock file (the folder
  // or the file refuses it, a shared folder keeps another user's file under
  // the name, the file system is read-only).
  Denied,
  // The file system locks only a file open for writing (NFS), and this
  // process may only read the lock file.
  NeedsWrite,
  // There is no room for the lock file: the disk or the user's quota is full.
  NoSpace,
  // The system is short of what opening a file takes now (descriptors,
  // memory) or could not read the disk; the error says which.
  SystemShort,
  // The folder cannot be reached: it is missing, a part of its path is no
  // folder, or the path runs through a loop of links.
  Unreachable,
  // Something that is not a lock file has the name (a folder, a pipe, a
  // device), a file of this user's own there refuses them although they may
  // remove it, a link there cannot be replaced safely (the folder may be
  // written but not read, or its file system keeps no lock on a folder), or
  // another error.
  Refused,
};

struct LockError {
  LockFailure failure = LockFailure::Refused;
  std::error_code error;
};

// Takes the lock on the file at `path` without waiting, creating an empty
// file when none is there. The file is opened read-only without following
// a symbolic link at the last step of its path; where the file system locks
// a file exclusively only through a descriptor open for writing (NFS), it
// is opened again for writing where this process may. It is never
// truncated and nothing is ever written through it. A symbolic link
// under the name is removed (what it points to is left as it is) and a lock
// file made in its place; anything else that is not a regular file is
// refused. The folder is opened once and the name is looked at, opened and
// removed relative to it, so a part of the path changed meanwhile cannot
// turn any of it to another folder. A lock file made here may be read by
// everyone, so that every user of a shared folder can lock it. The lock is
// not handed on to programs this process starts.
[[nodiscard]] std::expected<FileLock, LockError> try_lock_file(const std::filesystem::path& path);

}  // namespace launcher::platform
