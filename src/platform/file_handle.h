// Files that downloads write beside the game's files and the launcher's
// staged new build: opened without following a link at the last step of their path (links to folders on the
// way stay followed), so a link planted under a temporary name never sends
// the bytes elsewhere; read, written and forced to disk through one handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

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

enum class WriteMode {
  // Creates the file or empties it. Whatever is found at the path that is not
  // a regular file (a symbolic link, a pipe) is removed first and a fresh
  // file made in its place.
  Truncate,
  // Opens an existing regular file for reading and appending; never creates
  // one, and refuses a symbolic link.
  Append,
  // Creates a new file; fails with "File exists" when anything already has
  // the name, a symbolic link included, which is never followed.
  CreateNew,
};

[[nodiscard]] std::expected<FileHandle, std::error_code> open_for_writing(const std::filesystem::path& path,
                                                                          WriteMode mode);

enum class LinkPolicy { Follow, Refuse };
// What may be read besides a regular file: nothing, or also a device (read
// up to the reader's own bound). A pipe or a socket never is.
enum class ReadKinds { RegularOnly, AlsoDevices };

// Opens a regular file for reading, without waiting on anything found at the
// path; with Refuse a symbolic link at the path is an error. A folder fails
// with "Is a directory", any other kind that `kinds` does not take with
// invalid_argument.
[[nodiscard]] std::expected<FileHandle, std::error_code> open_for_reading(const std::filesystem::path& path,
                                                                          LinkPolicy links,
                                                                          ReadKinds kinds = ReadKinds::RegularOnly);

}  // namespace launcher::platform
