// A file that downloads write: opened without following a link at its path
// (platform/file_handle.h) and written in pieces of 32 KiB, so a transfer's
// many small pieces become few writes while each write stays small enough
// for the kernel to copy it fastest (on the machines measured, writes of
// 256 KiB and more took about twice the kernel time of 16 to 32 KiB ones).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>

#include "platform/file_handle.h"

namespace launcher {

class OutputFile {
 public:
  static constexpr std::size_t kBufferSize = 32 * 1024;

  [[nodiscard]] static std::expected<OutputFile, std::error_code> open(const std::filesystem::path& path,
                                                                       platform::WriteMode mode);
  OutputFile() = default;
  OutputFile(OutputFile&&) noexcept = default;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // Writes what is still buffered (a failure then goes unreported) and closes.
  ~OutputFile();

  [[nodiscard]] bool is_open() const { return file_.is_open(); }
  // Takes the bytes; they reach the file a full piece at a time, and the
  // rest at flush() and close().
  [[nodiscard]] std::error_code write(std::string_view data);
  [[nodiscard]] std::error_code flush();
  // Flushes and waits until the data is on the storage device.
  [[nodiscard]] std::error_code sync();
  // Flushes and tells which file was written and how it stands with every
  // byte in it, for the check before it is put in place.
  [[nodiscard]] std::expected<platform::FileIdentity, std::error_code> written();
  // Flushes and closes; the first failure of the two.
  std::error_code close();
  // The open file itself, for reads of what it already holds.
  [[nodiscard]] platform::FileHandle& handle() { return file_; }

 private:
  explicit OutputFile(platform::FileHandle file) : file_(std::move(file)) {}

  platform::FileHandle file_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
};

}  // namespace launcher
