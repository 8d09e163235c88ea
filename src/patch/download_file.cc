#include "patch/download_file.h"

#include <system_error>

#include <fmt/format.h>

#include "core/file_io.h"
#include "core/i18n.h"
#include "core/runtime.h"
#include "core/text.h"
#include "patch/download_check.h"
#include "patch/http_download.h"
#include "patch/output_file.h"
#include "patch/paths.h"
#include "patch/source_location.h"
#include "patch/zstd_decompress.h"
#include "platform/file_handle.h"

namespace launcher {
namespace {

constexpr std::size_t kLocalCopyChunk = 512 * 1024;
constexpr uint32_t kAttempts = 3;

std::string_view trim(std::string_view text) { return trim_unicode_whitespace(text); }

std::filesystem::path temp_beside(const std::filesystem::path& target, std::string_view suffix,
                                  std::string_view fallback) {
  const std::string name = target.filename().string();
  const std::filesystem::path folder = target.parent_path();
  if (name.empty() || !is_valid_utf8(name)) return folder / std::string(fallback);
  return folder / (name + std::string(suffix));
}

std::string backslashes_to_slashes(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c == '\\') c = '/';
  }
  return result;
}

bool has_zst_extension(const std::filesystem::path& path) { return path.extension() == ".zst"; }

// Where the ".zst" form of `entry` is fetched to: the plain temporary file
// for an entry without one.
std::filesystem::path zst_temp_path(const std::filesystem::path& target, const FileEntry& entry) {
  return entry.compressed ? temp_download_zst_path(target) : temp_download_path(target);
}

// The most bytes the ".zst" form of `entry` may have: the manifest's length
// of it, else zstd's worst case for the plain size.
uint64_t packed_limit(const FileEntry& entry) {
  return entry.compressed_size.value_or(zstd_compressed_limit(entry.size));
}

// What one attempt fetched: whether it is the ".zst" form, and the digest
// of the plain file computed on the way (or why there is none).
struct Fetched {
  bool zst_used = false;
  std::expected<std::string, CheckFailure> digest;
};

// Counts a task as in transfer for its lifetime.
class InTransfer {
 public:
  explicit InTransfer(std::atomic<uint32_t>& count) : count_(count) { ++count_; }
  ~InTransfer() { --count_; }
  InTransfer(const InTransfer&) = delete;
  InTransfer& operator=(const InTransfer&) = delete;

 private:
  std::atomic<uint32_t>& count_;
};

// The task for one file, with what it needs at hand.
class FileDownload {
 public:
  FileDownload(const DownloadRunShared& run, uint64_t index)
      : run_(run), ctx_(*run.context), index_(index), entry_(run.manifest->files[index]) {}

  DownloadOutcome run() {
    const InTransfer in_transfer(*run_.transfers);
    const std::string source_text = ctx_.current_source->base_url();
    if (stopped_by_run()) return aborted();
    send(GuiEvent::FileStarted{entry_.path, run_.source_label});

    auto target = join_manifest_path(ctx_.config.game.game_path, entry_.path);
    if (!target) return DownloadOutcome::Fatal{target.error()};
    target_ = std::move(*target);
    if (const auto parent = target_.parent_path(); !parent.empty()) {
      std::error_code ignored;
      std::filesystem::create_directories(parent, ignored);
    }
    plain_temp_ = temp_download_path(target_);
    zst_temp_ = zst_temp_path(target_, entry_);

    for (;;) {
      if (ctx_.cancel->is_set()) {
        remove_temp_files({zst_temp_, plain_temp_});
        return DownloadOutcome::Fatal{cancelled_message()};
      }
      attempt_bytes_.store(0);
      const TransferContext transfer{*run_.progress, ctx_.events, entry_, *ctx_.cancel, attempt_bytes_};

      auto fetched = fetch(source_text, transfer);
      // Whatever the transfer made of being stopped is no news to anyone.
      if (stopped_by_run()) return aborted();
      if (!fetched) {
        if (auto outcome = count_failure(fetched.error())) return std::move(*outcome);
        send(GuiEvent::LogLine{fmt::format("Ошибка {}: {}. Попытка {}/3", entry_.path, fetched.error(), failures_)});
        if (!this_task::sleep_for(run_.timings.transfer_retry_step * failures_)) return aborted();
        continue;
      }

      const auto& digest = fetched->digest;
      if (entry_.compressed && fetched->zst_used) {
        // The ".zst" form was decoded as it arrived; what is left is its end.
        send(GuiEvent::StatusText{
            tr(run_.language, "launcherDecompressingStatus", {{"server", run_.source_label}, {"path", entry_.path}})});
        if (!digest && digest.error().kind == CheckFailure::Kind::Unpack) {
          const std::string& error = digest.error().text;
          send(GuiEvent::LogLine{fmt::format("Ошибка распаковки {}: {}", entry_.path, error)});
          remove_temp_files({zst_temp_, plain_temp_});
          if (auto outcome = count_failure(fmt::format("не удалось распаковать после 3 попыток: {}", error))) {
            return std::move(*outcome);
          }
          if (!this_task::sleep_for(run_.timings.check_retry_wait)) return aborted();
          continue;
        }
        std::error_code ignored;
        std::filesystem::remove(zst_temp_, ignored);
      }

      if (!digest || *digest != entry_.sha256) {
        send(GuiEvent::LogLine{fmt::format("Ошибка хеша {}: повтор...", entry_.path)});
        remove_temp_files({plain_temp_, zst_temp_});
        if (auto outcome = count_failure("ошибка хеша (SHA256) после 3 попыток")) return std::move(*outcome);
        if (!this_task::sleep_for(run_.timings.check_retry_wait)) return aborted();
        continue;
      }
      return install(plain_temp_);
    }
  }

 private:
  // Takes back the attempt's bytes and counts the failure; the Retry outcome
  // once the attempts are used up. The temporary files are not touched
  // here: after a failed transfer the bytes received so far may still be
  // right, so the next attempt, or the file's next turn in the queue,
  // resumes from them. Only what proves them wrong (a digest or decoding
  // failure, a file past its size) removes them, before it gets here.
  std::optional<DownloadOutcome> count_failure(std::string error) {
    subtract_done_bytes(*run_.progress, attempt_bytes_.load());
    ++failures_;
    if (failures_ < kAttempts) return std::nullopt;
    return DownloadOutcome::Retry{index_, std::move(error)};
  }

  static DownloadOutcome aborted() { return DownloadOutcome::Fatal{cancelled_message()}; }

  // The run stopped this task itself (another file failed, or the run was
  // aborted) while the player cancelled nothing: the task ends without a
  // word, since the run's own end is all the player is to hear.
  [[nodiscard]] bool stopped_by_run() const { return this_task::stop_requested() && !ctx_.cancel->is_set(); }
  void send(GuiEvent event) const {
    if (!stopped_by_run()) ctx_.send(std::move(event));
  }

  // The only file in transfer now: the other processors are free to hash.
  [[nodiscard]] bool alone() const { return run_.transfers->load() == 1; }

  // Fetches into the temporary file, checking on the way; the error is the
  // transfer's.
  std::expected<Fetched, std::string> fetch(const std::string& source_text, const TransferContext& transfer) {
    auto source = parse_update_source(source_text);
    if (!source) return std::unexpected(source.error());
    if (const auto* remote = std::get_if<RemoteSource>(&*source)) return fetch_remote(remote->url, transfer);
    return copy_local(std::get<LocalSource>(*source).path, transfer);
  }

  // One transfer with its check: the check's failure wins over the
  // transfer's error it caused. `shown_length` is what the file's progress
  // is measured against, `bound` the most bytes it may have.
  std::expected<Fetched, std::string> transfer_checked(const std::string& address, const std::filesystem::path& temp,
                                                       uint64_t shown_length, uint64_t bound, DownloadCheck& check,
                                                       bool zst, const TransferContext& transfer) {
    auto done = http_download(run_.context->http_client, address, temp, shown_length, transfer, &check, bound);
    if (check.failure()) return Fetched{zst, std::unexpected(*check.failure())};
    if (!done) return std::unexpected(done.error());
    return Fetched{zst, check.finish()};
  }

  std::expected<Fetched, std::string> fetch_remote(const std::string& source_url, const TransferContext& transfer) {
    const std::string address = remote_file_url(entry_, run_.manifest->base_url, source_url);
    if (entry_.compressed) {
      // A kept ".zst" is complete only at its own bound; without a length of
      // it in the manifest, its progress is shown against the plain size, as
      // the run's total counts it.
      const uint64_t bound = packed_limit(entry_);
      DownloadCheck packed = DownloadCheck::unpacking(entry_.size, bound, plain_temp_, /*sync=*/false, alone());
      auto fetched = transfer_checked(zst_variant_url(address), zst_temp_, entry_.compressed_size.value_or(entry_.size),
                                      bound, packed, true, transfer);
      if (fetched || !fetched.error().starts_with("HTTP 404")) return fetched;
      send(GuiEvent::LogLine{fmt::format("Сжатый файл не найден, используем обычный: {}", entry_.path)});
    }
    DownloadCheck plain = DownloadCheck::plain(entry_.size, alone());
    return transfer_checked(address, plain_temp_, entry_.size, entry_.size, plain, false, transfer);
  }

  // Copies from a local source folder. A ".zst" source is decoded straight
  // into the plain temporary file: a local copy starts over on every attempt,
  // so its compressed form needs no copy of its own to resume from.
  std::expected<Fetched, std::string> copy_local(const std::filesystem::path& folder, const TransferContext& transfer) {
    using Clock = std::chrono::steady_clock;
    auto located = local_source_file(folder, entry_, run_.manifest->base_url);
    if (!located) return std::unexpected(located.error());
    std::filesystem::path source = std::move(*located);
    if (entry_.compressed && !has_zst_extension(source)) {
      std::filesystem::path candidate = zst_variant_url(source.string());
      std::error_code ignored;
      if (std::filesystem::exists(candidate, ignored)) source = std::move(candidate);
    }
    const bool zst_used = entry_.compressed && has_zst_extension(source);

    auto in = platform::open_for_reading(source, platform::LinkPolicy::Follow);
    if (!in) {
      return std::unexpected(fmt::format("Ошибка чтения локального файла {}: {}", source.string(), in.error().message()));
    }
    DownloadCheck check = zst_used ? DownloadCheck::unpacking(entry_.size, packed_limit(entry_), plain_temp_,
                                                              /*sync=*/true, alone())
                                   : DownloadCheck::plain(entry_.size, alone());
    OutputFile out;
    if (!zst_used) {
      auto opened = OutputFile::open(plain_temp_, platform::WriteMode::Truncate);
      if (!opened) return std::unexpected(opened.error().message());
      out = std::move(*opened);
    }
    if (!check.restart()) return Fetched{zst_used, std::unexpected(*check.failure())};

    const uint64_t length = entry_.size == 0 ? 1 : entry_.size;
    std::vector<char> buffer(kLocalCopyChunk);
    uint64_t copied = 0;
    const Clock::time_point started = Clock::now();
    Clock::time_point last_report = started;
    for (;;) {
      if (transfer.cancel.is_set() || this_task::stop_requested()) return std::unexpected(cancelled_message());
      auto n = in->read(buffer.data(), buffer.size());
      if (!n) return std::unexpected(n.error().message());
      if (*n == 0) break;
      const std::string_view piece(buffer.data(), *n);
      if (!check.consume(piece)) return Fetched{zst_used, std::unexpected(*check.failure())};
      if (out.is_open()) {
        if (const std::error_code error = out.write(piece)) return std::unexpected(error.message());
      }
      copied += *n;
      transfer.progress.add_done_bytes(*n);
      const Clock::time_point now = Clock::now();
      if (now - last_report > kProgressReportInterval) {
        const double seconds = std::chrono::duration<double>(now - started).count();
        report_progress(transfer, copied, length, bytes_per_second(static_cast<double>(copied), seconds));
        last_report = now;
      }
    }
    report_progress(transfer, length, length, 0);
    if (out.is_open()) {
      if (const std::error_code error = out.sync()) return std::unexpected(error.message());
      if (const std::error_code error = out.close()) return std::unexpected(error.message());
    }
    return Fetched{zst_used, check.finish()};
  }

  // Moves the verified file over the target in one rename (same folder), so
  // the target is at every moment either the old file or the whole new one.
  // The manifest has no file modes, so a file that replaces another keeps
  // the old one's permission bits (an executable stays executable); its
  // owner may always read it, so later checks can hash it.
  DownloadOutcome install(const std::filesystem::path& verified) {
    // Another launcher took the folder over: its files are not this run's
    // to replace.
    if (run_.still_ours && !run_.still_ours()) return DownloadOutcome::Fatal{tr(run_.language, "launcherLockedGameFolder")};
    namespace fs = std::filesystem;
    std::error_code error;
    if (const fs::file_status old = fs::symlink_status(target_, error); !error && fs::is_regular_file(old)) {
      std::error_code ignored;
      fs::permissions(verified, (old.permissions() & fs::perms::all) | fs::perms::owner_read,
                      fs::perm_options::replace | fs::perm_options::nofollow, ignored);
    }
    fs::rename(verified, target_, error);
    if (error) {
      return DownloadOutcome::Fatal{
          fmt::format("Ошибка замены файла {} -> {}: {}", verified.string(), target_.string(), error.message())};
    }
    if (entry_.compressed) remove_temp_files({zst_temp_});
    send(GuiEvent::FileFinished{entry_.path});
    const uint32_t done = run_.files_done->fetch_add(1) + 1;
    send(GuiEvent::FilesCount{static_cast<int32_t>(done), static_cast<int32_t>(run_.files_total)});
    return DownloadOutcome::Installed{index_};
  }

  const DownloadRunShared& run_;
  const PatcherContextRecord& ctx_;
  const uint64_t index_;
  const FileEntry& entry_;
  std::filesystem::path target_;
  std::filesystem::path plain_temp_;
  std::filesystem::path zst_temp_;
  uint32_t failures_ = 0;
  std::atomic<uint64_t> attempt_bytes_{0};
};

}  // namespace

DownloadOutcome download_file(const DownloadRunShared& run, uint64_t index) { return FileDownload(run, index).run(); }

std::filesystem::path temp_download_path(const std::filesystem::path& target) {
  return temp_beside(target, ".download", "download.tmp");
}

std::filesystem::path temp_download_zst_path(const std::filesystem::path& target) {
  return temp_beside(target, ".download.zst", "download.tmp.zst");
}

std::string zst_variant_url(std::string_view text) {
  if (trim(text).ends_with(".zst")) return std::string(text);
  return std::string(text) + ".zst";
}

void remove_temp_files(const std::vector<std::filesystem::path>& paths) {
  for (const auto& path : paths) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
}

void remove_entry_temp_files(const std::filesystem::path& game_folder, const FileEntry& entry) {
  const auto target = join_manifest_path(game_folder, entry.path);
  if (!target) return;
  remove_temp_files({zst_temp_path(*target, entry), temp_download_path(*target)});
}

std::optional<std::string> encode_url_path_segments_next(UrlPathSegments& segments) {
  if (segments.done) return std::nullopt;
  const std::size_t cut = segments.rest.find_first_of("/\\");
  const std::string_view segment = segments.rest.substr(0, cut);
  if (cut == std::string_view::npos) {
    segments.done = true;
    segments.rest = {};
  } else {
    segments.rest.remove_prefix(cut + 1);
  }
  std::string encoded;
  encoded.reserve(segment.size());
  for (const char c : segment) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                       byte == '-' || byte == '.' || byte == '_' || byte == '~';
    if (plain) {
      encoded.push_back(c);
    } else {
      encoded += fmt::format("%{:02X}", byte);
    }
  }
  return encoded;
}

std::string encode_url_path(std::string_view path) {
  UrlPathSegments segments{path};
  std::string result;
  bool first = true;
  while (auto segment = encode_url_path_segments_next(segments)) {
    if (!first) result.push_back('/');
    result += *segment;
    first = false;
  }
  return result;
}

std::string remote_file_url(const FileEntry& entry, std::string_view manifest_base_url, std::string_view source_url) {
  if (entry.url_override) {
    const std::string_view override_url = trim(*entry.url_override);
    if (!override_url.empty()) return std::string(override_url);
  }
  if (!trim(manifest_base_url).empty()) return join_url(manifest_base_url, entry.path);
  while (source_url.ends_with('/')) source_url.remove_suffix(1);
  return fmt::format("{}/game/{}", source_url, encode_url_path(entry.path));
}

std::expected<std::filesystem::path, std::string> local_source_file(const std::filesystem::path& folder,
                                                                    const FileEntry& entry,
                                                                    std::string_view manifest_base_url) {
  if (entry.url_override) {
    const std::string_view override_ref = trim(*entry.url_override);
    if (!override_ref.empty()) return resolve_update_file(folder, override_ref);
  }
  if (!trim(manifest_base_url).empty()) return resolve_update_file(folder, join_url(manifest_base_url, entry.path));
  return join_under_base_dir(folder, "game/" + backslashes_to_slashes(entry.path));
}

}  // namespace launcher
