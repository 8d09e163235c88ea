// Files that downloads write beside the game's files and the launcher's
// staged new build: opened without following a link at the last step of
// their path (links to folders on the way stay followed), and never written
// while another name shares them, so neither a symbolic nor a hard link
// planted under a temporary name sends the bytes elsewhere. Files read whole
// are regular files only: a pipe or a device found at the path is refused
// before anything waits on it. Read, written and forced to disk through one
// handle; a written file is put in place only while its name still names it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/file_metadata.h"

namespace launcher::platform {

class FileHandle {
 public:
  FileHandle() = default;
  ~FileHandle();
  FileHandle(FileHandle&& other) noexcept;
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  [[nodiscard]] bool is_open() const { return native_ >= 0; }

  // The file's length now.
  [[nodiscard]] std::expected<uint64_t, std::error_code> size() const;
  // Which file it is and how it stands now.
  [[nodiscard]] std::expected<FileIdentity, std::error_code> identity() const;

  // Up to `size` bytes from the current position; 0 at the end. Interrupted
  // reads are retried.
  [[nodiscard]] std::expected<std::size_t, std::error_code> read(char* data, std::size_t size);
  // Up to `size` bytes from `offset`, leaving the position alone.
  [[nodiscard]] std::expected<std::size_t, std::error_code> read_at(uint64_t offset, char* data, std::size_t size);
  // All of `data`; a write that accepts no bytes counts as a failure.
  [[nodiscard]] std::error_code write_all(std::string_view data);
  // Waits until the written data is on the storage device.
  [[nodiscard]] std::error_code sync();
  // Closes the file, reporting a failure of the close itself; closing a
  // handle that is not open does nothing.
  std::error_code close();

  // For the platform's implementation only.
  [[nodiscard]] static FileHandle adopt(std::intptr_t native) {
    FileHandle handle;
    handle.native_ = native;
    return handle;
  }

 private:
  std::intptr_t native_ = -1;
};

// A file under the name that has further names (a hard link to a file
// elsewhere) is never written: what a write mode finds there counts only
// when it is a regular file of this one name.
enum class WriteMode {
  // Empties the regular file of one name found at the path, or creates the
  // file. Whatever else has the name (a symbolic or hard link, a pipe) is
  // removed first, and a fresh file is created exclusively in its place.
  Truncate,
  // Opens an existing regular file of one name for reading and appending;
  // never creates one, and refuses a symbolic link. A file with further
  // names counts as gone: its name here is removed and the open fails with
  // "No such file or directory".
  Append,
  // Creates a new file; fails with "File exists" when anything already has
  // the name, a symbolic link included, which is never followed.
  CreateNew,
};

[[nodiscard]] std::expected<FileHandle, std::error_code> open_for_writing(const std::filesystem::path& path,
                                                                          WriteMode mode);

// The error of a path that names something other than a regular file (a
// pipe, a socket, a device): "not a regular file".
[[nodiscard]] std::error_code not_regular_file_error();

enum class LinkPolicy { Follow, Refuse };

// The error of a file that is no longer the one a caller wrote and checked:
// its name names another file now, or the file changed since.
[[nodiscard]] std::error_code file_changed_error();

// The permission bits `mode` with the execute bits a program needs: the
// owner's always, and group's and others' where they may read it and the
// process's umask lets new files have them.
[[nodiscard]] uint32_t with_execute_bits(uint32_t mode);

// The permission bits a file takes as it is put in place.
struct InstallMode {
  // The bits to give it; without them it keeps the ones it was made with.
  std::optional<uint32_t> permissions;
  // with_execute_bits on top.
  bool executable = false;
};

// Puts the file at `from` in the place of `to` with one rename (`to` is at
// every moment the old file or the new one whole), but only while `from`
// still names the file `written` describes, unchanged since: otherwise
// nothing is renamed and the error is file_changed_error(). The mode is set
// through the descriptor that was checked, before the rename, and after it
// `to` is looked at once more: another file there (one swapped under `from`
// between the check and the rename) fails with file_changed_error() too.
// Other errors are the system's.
[[nodiscard]] std::error_code install_file(const std::filesystem::path& from, const FileIdentity& written,
                                           const std::filesystem::path& to, const InstallMode& mode);

// Opens a regular file for reading. What the path names is looked at before
// it is opened, so a device or a pipe is never opened at all, and the opened
// file is looked at again, so one swapped in meanwhile is refused too:
// nothing found at the path is waited on or read without end. With Refuse a
// symbolic link at the path fails with "Too many levels of symbolic links".
// A folder fails with "Is a directory", any other kind with
// not_regular_file_error().
[[nodiscard]] std::expected<FileHandle, std::error_code> open_for_reading(const std::filesystem::path& path,
                                                                          LinkPolicy links);

// The whole regular file at `path` (links followed), opened as
// open_for_reading does; more than `max_bytes` fails with
// std::errc::file_too_large, read only up to the bound.
[[nodiscard]] std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path,
                                                                           std::size_t max_bytes);

}  // namespace launcher::platform
