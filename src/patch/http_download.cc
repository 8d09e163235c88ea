#include "patch/http_download.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "core/runtime.h"

namespace launcher {
namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

constexpr std::size_t kWriteBufferSize = 256 * 1024;

std::string errno_text(int code) { return std::error_code(code, std::generic_category()).message(); }

uint64_t existing_length(const std::filesystem::path& path) {
  std::error_code error;
  const auto length = std::filesystem::file_size(path, error);
  return error ? 0 : static_cast<uint64_t>(length);
}

// Opens the temporary file: appended to for a resumed body (never created
// then), created or truncated otherwise.
std::expected<FilePtr, std::string> open_temp(const std::filesystem::path& path, bool append) {
  FilePtr file(std::fopen(path.c_str(), append ? "r+b" : "wb"));
  if (!file) return std::unexpected(errno_text(errno));
  if (append && std::fseek(file.get(), 0, SEEK_END) != 0) return std::unexpected(errno_text(errno));
  std::setvbuf(file.get(), nullptr, _IOFBF, kWriteBufferSize);
  return file;
}

}  // namespace

std::expected<void, std::string> http_download(const net::HttpClient& client, std::string_view url,
                                               const std::filesystem::path& temp_path, uint64_t expected_length,
                                               const TransferContext& context) {
  using Clock = std::chrono::steady_clock;
  const uint64_t existing = existing_length(temp_path);
  const uint64_t end = expected_length == 0 ? 1 : expected_length;
  if (existing >= end) {
    report_progress(context, end, end, 0);
    return {};
  }

  net::Headers headers;
  if (existing > 0) headers.emplace_back("Range", fmt::format("bytes={}-", existing));

  FilePtr file;
  uint64_t got = 0;
  Clock::time_point started = Clock::now();
  Clock::time_point last_report = started;
  // Set when a callback ends the transfer on purpose.
  std::optional<std::string> stop_error;

  auto on_head = [&](const net::HttpResponseHead& head) {
    if (!head.is_success()) {
      stop_error = fmt::format("HTTP {} при загрузке файла", head.status);
      return false;
    }
    const bool resume = head.status == 206 && existing > 0;
    auto opened = open_temp(temp_path, resume);
    if (!opened) {
      stop_error = opened.error();
      return false;
    }
    file = std::move(*opened);
    if (resume) {
      add_progress_bytes(context.progress, context.attempt_bytes, existing);
      got = existing;
    }
    started = Clock::now();
    last_report = started;
    return true;
  };

  auto on_chunk = [&](std::string_view chunk) {
    if (context.cancel.is_set() || this_task::stop_requested()) {
      stop_error = cancelled_message();
      return false;
    }
    if (chunk.empty()) return true;
    if (std::fwrite(chunk.data(), 1, chunk.size(), file.get()) != chunk.size()) {
      stop_error = errno_text(errno);
      return false;
    }
    got += chunk.size();
    add_progress_bytes(context.progress, context.attempt_bytes, chunk.size());
    const Clock::time_point now = Clock::now();
    if (now - last_report > kProgressReportInterval) {
      const double seconds = std::chrono::duration<double>(now - started).count();
      const double fresh = got > existing ? static_cast<double>(got - existing) : 0.0;
      report_progress(context, got, end, bytes_per_second(fresh, seconds));
      last_report = now;
    }
    return true;
  };

  auto response = client.get_streamed(url, headers, on_head, on_chunk);
  if (stop_error) return std::unexpected(*stop_error);
  if (!response) return std::unexpected(response.error());
  if (!file) return std::unexpected(std::string("no response body"));

  report_progress(context, end, end, 0);
  if (std::fflush(file.get()) != 0) return std::unexpected(errno_text(errno));
  if (std::fclose(file.release()) != 0) return std::unexpected(errno_text(errno));
  return {};
}

}  // namespace launcher
