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

  // Lets go of the lock; the lock file stays. Nothing when not held.
  void release();
  // Removes the lock file (while it still is the file this lock holds) and
  // then lets go. Safe against a taker who opened the file just before: a
  // lock is only taken on a file that still has the name afterwards.
  void release_removing_file();

  // For the platform's implementation only.
  [[nodiscard]] static FileLock adopt(std::intptr_t native, std::filesystem::path path) {
    FileLock lock;
    lock.native_ = native;
    lock.path_ = std::move(path);
    return lock;
  }

 private:
  std::intptr_t native_ = -1;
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
  // The folder cannot be reached: it is missing, a part of its path is no
  // folder, or the path runs through a loop of links.
  Unreachable,
  // Something that is not a lock file has the name (a folder, a pipe, a
  // device), a link there cannot be replaced safely (the folder may be
  // written but not read), or another error.
  Refused,
};

struct LockError {
  LockFailure failure = LockFailure::Refused;
  std::error_code error;
};

// Takes the lock on the file at `path` without waiting, creating an empty
// file when none is there. The file is opened for reading only and without
// following a symbolic link at the last step of its path: nothing is ever
// written through it. A symbolic link under the name is removed (what it
// points to is left as it is) and a lock file made in its place; anything
// else that is not a regular file is refused. The folder is opened once and
// the name is looked at, opened and removed relative to it, so a part of
// the path changed meanwhile cannot turn any of it to another folder. A
// lock file made here may be read by everyone, so that every user of a
// shared folder can lock it. The lock is not handed on to programs this
// process starts.
[[nodiscard]] std::expected<FileLock, LockError> try_lock_file(const std::filesystem::path& path);

}  // namespace launcher::platform
