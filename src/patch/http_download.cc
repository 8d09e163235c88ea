#include "patch/http_download.h"

#include <algorithm>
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

// Takes the `kept` bytes of the file as the complete file: they count into
// the run and the attempt as bytes a transfer brought (a failed check takes
// them back with the rest of the attempt), the file is shown complete at
// `shown` bytes, and the observer is handed all of it. The file's identity
// is that of the file read.
std::expected<platform::FileIdentity, std::string> take_kept_whole(const std::filesystem::path& temp_path,
                                                                   uint64_t kept, uint64_t shown,
                                                                   const TransferContext& context,
                                                                   BodyObserver* observer) {
  add_progress_bytes(context.progress, context.attempt_bytes, kept);
  report_progress(context, shown, shown, 0);
  auto held = platform::open_for_reading(temp_path, platform::LinkPolicy::Refuse);
  if (!held) return std::unexpected(held.error().message());
  if (observer) {
    auto replayed = replay(*held, std::nullopt, *observer);
    if (!replayed) return std::unexpected(replayed.error());
    if (!*replayed) return std::unexpected(std::string(kStoppedByCheck));
  }
  auto identity = held->identity();
  if (!identity) return std::unexpected(identity.error().message());
  return *identity;
}

// What an answer's head makes of the bytes kept in the file. Without kept
// bytes every 2xx answer rewrites the file.
enum class Answer {
  // A 206 from the byte right after the kept ones: its body continues them.
  Append,
  // Any other 2xx (a 200 that ignores Range, a 206 to a request without
  // one): its body is the file from its first byte.
  Rewrite,
  // A 416, or a 206 from another byte or that does not say where it starts:
  // it cannot continue them, and the file is asked for again, whole.
  StartOver,
  // A 416 whose "bytes */LENGTH" gives the kept length: they are the file.
  KeptWhole,
  // A status outside 2xx.
  Fail,
};

Answer judge_answer(const net::HttpResponseHead& head, uint64_t kept) {
  if (kept > 0 && head.status == 416) {
    const auto range = head.content_range();
    return range && !range->span && range->complete_length == kept ? Answer::KeptWhole : Answer::StartOver;
  }
  if (kept > 0 && head.status == 206) {
    const auto range = head.content_range();
    return range && range->span && range->span->first == kept ? Answer::Append : Answer::StartOver;
  }
  return head.is_success() ? Answer::Rewrite : Answer::Fail;
}

// One request for the file, the bytes after `kept` when there are any.
class Request {
 public:
  Request(const std::filesystem::path& temp_path, uint64_t end, const TransferContext& context,
          BodyObserver* observer, uint64_t kept)
      : temp_path_(temp_path), end_(end), context_(context), observer_(observer), kept_(kept) {}

  // The answer, once its body is on disk (Append, Rewrite) or as soon as its
  // head shows the body is of no use (StartOver, KeptWhole).
  std::expected<Answer, std::string> run(const net::HttpClient& client, std::string_view url) {
    net::Headers headers;
    if (kept_ > 0) headers.emplace_back("Range", fmt::format("bytes={}-", kept_));
    const net::RequestOptions limits{.total_timeout = std::chrono::milliseconds(0),
                                      .stall_timeout = client.settings().total_timeout,
                                      .min_bytes_per_second = kTransferFloorBytesPerSecond};
    auto response = client.get_streamed(
        url, headers, [this](const net::HttpResponseHead& head) { return on_head(head); },
        [this](std::string_view chunk) { return on_chunk(chunk); }, limits);
    // What was counted is on disk, whatever ended the transfer.
    std::expected<platform::FileIdentity, std::error_code> written = std::unexpected(std::error_code());
    if (file_.is_open()) written = file_.written();
    const std::error_code closed = file_.close();
    if (stop_error_) return std::unexpected(*stop_error_);
    if (answer_ == Answer::StartOver || answer_ == Answer::KeptWhole) return *answer_;
    if (!response) return std::unexpected(response.error());
    if (!file_opened_) return std::unexpected(std::string("no response body"));
    const uint64_t length = std::max(end_, got_);
    report_progress(context_, length, length, 0);
    if (!written) return std::unexpected(written.error().message());
    if (closed) return std::unexpected(closed.message());
    written_ = *written;
    return *answer_;
  }

  // The file the body went to, as it stood once written whole.
  [[nodiscard]] const platform::FileIdentity& written() const { return written_; }

 private:
  using Clock = std::chrono::steady_clock;

  bool on_head(const net::HttpResponseHead& head) {
    answer_ = judge_answer(head, kept_);
    switch (*answer_) {
      case Answer::Append:
      case Answer::Rewrite:
        break;
      case Answer::StartOver:
      case Answer::KeptWhole:
        return false;
      case Answer::Fail:
        stop_error_ = fmt::format("HTTP {} при загрузке файла", head.status);
        return false;
    }
    const bool resume = *answer_ == Answer::Append;
    auto output = OutputFile::open(temp_path_, resume ? platform::WriteMode::Append : platform::WriteMode::Truncate);
    if (!output) {
      stop_error_ = output.error().message();
      return false;
    }
    file_ = std::move(*output);
    file_opened_ = true;
    if (observer_) {
      // The kept part is read back from the very file the body is appended to.
      auto replayed = resume ? replay(file_.handle(), kept_, *observer_)
                             : std::expected<bool, std::string>(observer_->restart());
      if (!replayed || !*replayed) {
        stop_error_ = replayed ? std::string(kStoppedByCheck) : replayed.error();
        return false;
      }
    }
    if (resume) {
      add_progress_bytes(context_.progress, context_.attempt_bytes, kept_);
      got_ = kept_;
    }
    started_ = Clock::now();
    last_report_ = started_;
    return true;
  }

  bool on_chunk(std::string_view chunk) {
    if (context_.cancel.is_set() || this_task::stop_requested()) {
      stop_error_ = cancelled_message();
      return false;
    }
    if (chunk.empty()) return true;
    // Checked before it is written: a body that runs past the manifest's
    // size is stopped without writing the excess.
    if (observer_ && !observer_->consume(chunk)) {
      stop_error_ = std::string(kStoppedByCheck);
      return false;
    }
    if (const std::error_code error = file_.write(chunk)) {
      stop_error_ = error.message();
      return false;
    }
    got_ += chunk.size();
    add_progress_bytes(context_.progress, context_.attempt_bytes, chunk.size());
    const Clock::time_point now = Clock::now();
    if (now - last_report_ > kProgressReportInterval) {
      const double seconds = std::chrono::duration<double>(now - started_).count();
      const double fresh = got_ > kept_ ? static_cast<double>(got_ - kept_) : 0.0;
      report_progress(context_, got_, std::max(end_, got_), bytes_per_second(fresh, seconds));
      last_report_ = now;
    }
    return true;
  }

  const std::filesystem::path& temp_path_;
  // The length progress is shown against; a ".zst" form longer than the
  // length the caller expects is shown against the bytes it brought.
  const uint64_t end_;
  const TransferContext& context_;
  BodyObserver* const observer_;
  // The bytes in the file before the request; asked to be continued.
  const uint64_t kept_;
  OutputFile file_;
  bool file_opened_ = false;
  uint64_t got_ = 0;
  Clock::time_point started_ = Clock::now();
  Clock::time_point last_report_ = started_;
  // Set once the answer's head is in.
  std::optional<Answer> answer_;
  // Set when a callback ends the transfer on purpose.
  std::optional<std::string> stop_error_;
  platform::FileIdentity written_;
};

}  // namespace

std::expected<platform::FileIdentity, std::string> http_download(const net::HttpClient& client, std::string_view url,
                                               const std::filesystem::path& temp_path, uint64_t expected_length,
                                               const TransferContext& context, BodyObserver* observer,
                                               std::optional<uint64_t> length_bound) {
  uint64_t kept = existing_length(temp_path);
  const uint64_t end = expected_length == 0 ? 1 : expected_length;
  const uint64_t bound = std::max<uint64_t>(length_bound.value_or(expected_length), 1);
  if (kept >= bound) return take_kept_whole(temp_path, kept, end, context, observer);
  // At most twice: a request without Range never starts over.
  for (;;) {
    Request request(temp_path, end, context, observer, kept);
    auto answer = request.run(client, url);
    if (!answer) return std::unexpected(answer.error());
    if (*answer == Answer::KeptWhole) return take_kept_whole(temp_path, kept, std::max(end, kept), context, observer);
    if (*answer != Answer::StartOver) return request.written();
    // Asked once more, without Range: the answer rewrites the file.
    if (context.cancel.is_set() || this_task::stop_requested()) return std::unexpected(cancelled_message());
    kept = 0;
  }
}

}  // namespace launcher
