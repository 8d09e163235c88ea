/*
 * Buffers the writes of a platform file handle in 32 KiB pieces and reuses one buffer per thread
 * across files. write fills the buffer and hands each full piece to write_all, or passes whole
 * pieces straight through when nothing is buffered. flush, sync, written and close all empty the
 * buffer before touching the handle, so bytes reach the file in the order given. close returns the
 * buffer to the thread's spare slot, and the destructor and move assignment both call close.
 */
#include "patch/output_file.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace launcher {
namespace {

// One spare buffer per thread: a download worker writes file after file, and
// a fresh buffer for each would cost an allocation and its page faults.
thread_local std::unique_ptr<char[]> spare_buffer;

std::unique_ptr<char[]> take_buffer() {
  // Hands over the spare and leaves the slot empty, so two files open on one thread never share a
  // buffer.
  if (spare_buffer) return std::move(spare_buffer);
  return std::make_unique_for_overwrite<char[]>(OutputFile::kBufferSize);
}

void give_back(std::unique_ptr<char[]> buffer) {
  // Keeps at most one spare; any further returned buffer is freed here.
  if (buffer && !spare_buffer) spare_buffer = std::move(buffer);
}

}  // namespace

std::expected<OutputFile, std::error_code> OutputFile::open(const std::filesystem::path& path,
                                                            platform::WriteMode mode) {
  auto file = platform::open_for_writing(path, mode);
  if (!file) return std::unexpected(file.error());
  return OutputFile(std::move(*file));
}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    (void)close();
    file_ = std::move(other.file_);
    buffer_ = std::move(other.buffer_);
    used_ = std::exchange(other.used_, 0);
  }
  return *this;
}

OutputFile::~OutputFile() { (void)close(); }

std::error_code OutputFile::write(std::string_view data) {
  while (!data.empty()) {
    // Only when nothing is buffered, since sending later data ahead of buffered bytes would
    // reorder them.
    if (used_ == 0 && data.size() >= kBufferSize) {
      // A whole piece goes out as it is, without a copy.
      if (const std::error_code error = file_.write_all(data.substr(0, kBufferSize))) return error;
      data.remove_prefix(kBufferSize);
      continue;
    }
    if (!buffer_) buffer_ = take_buffer();
    const std::size_t piece = std::min(kBufferSize - used_, data.size());
    std::memcpy(buffer_.get() + used_, data.data(), piece);
    used_ += piece;
    data.remove_prefix(piece);
    if (used_ == kBufferSize) {
      if (const std::error_code error = flush()) return error;
    }
  }
  return {};
}

std::error_code OutputFile::flush() {
  if (used_ == 0) return {};
  // used_ is cleared before the write, whatever write_all then returns.
  const std::size_t pending = std::exchange(used_, 0);
  return file_.write_all(std::string_view(buffer_.get(), pending));
}

std::error_code OutputFile::sync() {
  if (const std::error_code error = flush()) return error;
  return file_.sync();
}

std::expected<platform::FileIdentity, std::error_code> OutputFile::written() {
  if (const std::error_code error = flush()) return std::unexpected(error);
  return file_.identity();
}

std::error_code OutputFile::close() {
  if (!file_.is_open()) return {};
  const std::error_code flushed = flush();
  const std::error_code closed = file_.close();
  // The buffer goes back to the thread even when the flush or the close failed.
  give_back(std::move(buffer_));
  return flushed ? flushed : closed;
}

}  // namespace launcher
