#include "patch/output_file.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace launcher {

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
  if (used_ == 0 && data.size() >= kBufferSize) return file_.write_all(data);
  if (!buffer_) buffer_ = std::make_unique<char[]>(kBufferSize);
  while (!data.empty()) {
    const std::size_t piece = std::min(kBufferSize - used_, data.size());
    std::memcpy(buffer_.get() + used_, data.data(), piece);
    used_ += piece;
    data.remove_prefix(piece);
    if (used_ == kBufferSize) {
      if (const std::error_code error = flush()) return error;
      if (data.size() >= kBufferSize) return file_.write_all(data);
    }
  }
  return {};
}

std::error_code OutputFile::flush() {
  if (used_ == 0) return {};
  const std::size_t pending = std::exchange(used_, 0);
  return file_.write_all(std::string_view(buffer_.get(), pending));
}

std::error_code OutputFile::sync() {
  if (const std::error_code error = flush()) return error;
  return file_.sync();
}

std::error_code OutputFile::close() {
  if (!file_.is_open()) return {};
  const std::error_code flushed = flush();
  const std::error_code closed = file_.close();
  return flushed ? flushed : closed;
}

}  // namespace launcher
