#include "patch/http_download.h"

#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/runtime.h"
#include "patch/output_file.h"

namespace launcher {
namespace {

constexpr std::size_t kReplayBlock = 256 * 1024;
// The text of a transfer that the observer stopped; the caller reads the
// observer's own state instead.
constexpr std::string_view kStoppedByCheck = "the file check stopped the transfer";

// The length of the regular file of one name at `path`; 0 when there is
// none. Anything else found there (a symbolic link, a pipe, a hard link to a
// file elsewhere) is removed, so that it is never resumed from or written
// through.
uint64_t existing_length(const std::filesystem::path& path) {
  std::error_code error;
  const auto status = std::filesystem::symlink_status(path, error);
  if (error || !std::filesystem::exists(status)) return 0;
  if (std::filesystem::is_regular_file(status) && std::filesystem::hard_link_count(path, error) == 1) {
    const auto length = std::filesystem::file_size(path, error);
    return error ? 0 : static_cast<uint64_t>(length);
  }
  if (!std::filesystem::is_directory(status)) std::filesystem::remove(path, error);
  return 0;
}

// Hands the first `length` bytes of `file` (all of it when none) to the
// observer; the error is the system's text, or none when the observer
// stopped.
std::expected<bool, std::string> replay(platform::FileHandle& file, std::optional<uint64_t> length,
                                        BodyObserver& observer) {
  if (!observer.restart()) return false;
  std::vector<char> block(kReplayBlock);
  uint64_t offset = 0;
  while (!length || offset < *length) {
    const std::size_t want = length ? static_cast<std::size_t>(std::min<uint64_t>(block.size(), *length - offset))
                                    : block.size();
    auto n = file.read_at(offset, block.data(), want);
    if (!n) return std::unexpected(n.error().message());
    if (*n == 0) break;
    if (!observer.consume(std::string_view(block.data(), *n))) return false;
    offset += *n;
  }
  return true;
}

}  // namespace

std::expected<void, std::string> http_download(const net::HttpClient& client, std::string_view url,
                                               const std::filesystem::path& temp_path, uint64_t expected_length,
                                               const TransferContext& context, BodyObserver* observer) {
  using Clock = std::chrono::steady_clock;
  const uint64_t existing = existing_length(temp_path);
  const uint64_t end = expected_length == 0 ? 1 : expected_length;
  if (existing >= end) {
    report_progress(context, end, end, 0);
    if (!observer) return {};
    auto held = platform::open_for_reading(temp_path, platform::LinkPolicy::Refuse);
    if (!held) return std::unexpected(held.error().message());
    auto replayed = replay(*held, std::nullopt, *observer);
    if (!replayed) return std::unexpected(replayed.error());
    if (!*replayed) return std::unexpected(std::string(kStoppedByCheck));
    return {};
  }

  net::Headers headers;
  if (existing > 0) headers.emplace_back("Range", fmt::format("bytes={}-", existing));

  OutputFile file;
  bool opened = false;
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
    auto output = OutputFile::open(temp_path, resume ? platform::WriteMode::Append : platform::WriteMode::Truncate);
    if (!output) {
      stop_error = output.error().message();
      return false;
    }
    file = std::move(*output);
    opened = true;
    if (observer) {
      // The kept part is read back from the very file the body is appended to.
      auto replayed =
          resume ? replay(file.handle(), existing, *observer) : std::expected<bool, std::string>(observer->restart());
      if (!replayed || !*replayed) {
        stop_error = replayed ? std::string(kStoppedByCheck) : replayed.error();
        return false;
      }
    }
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
    // Checked before it is written: a body that runs past the manifest's
    // size is stopped without writing the excess.
    if (observer && !observer->consume(chunk)) {
      stop_error = std::string(kStoppedByCheck);
      return false;
    }
    if (const std::error_code error = file.write(chunk)) {
      stop_error = error.message();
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

  const net::RequestOptions limits{.total_timeout = std::chrono::milliseconds(0),
                                    .stall_timeout = client.settings().total_timeout,
                                    .min_bytes_per_second = kTransferFloorBytesPerSecond};
  auto response = client.get_streamed(url, headers, on_head, on_chunk, limits);
  // What was counted is on disk, whatever ended the transfer.
  const std::error_code closed = file.close();
  if (stop_error) return std::unexpected(*stop_error);
  if (!response) return std::unexpected(response.error());
  if (!opened) return std::unexpected(std::string("no response body"));
  report_progress(context, end, end, 0);
  if (closed) return std::unexpected(closed.message());
  return {};
}

}  // namespace launcher
