#include "patch/download_file.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "core/file_io.h"
#include "core/hashing.h"
#include "core/i18n.h"
#include "core/runtime.h"
#include "core/text.h"
#include "patch/http_download.h"
#include "patch/paths.h"
#include "patch/source_location.h"
#include "patch/zstd_decompress.h"
#include "platform/file_sync.h"

namespace launcher {
namespace {

constexpr std::size_t kLocalCopyChunk = 512 * 1024;
constexpr uint32_t kAttempts = 3;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

std::string errno_text(int code) { return std::error_code(code, std::generic_category()).message(); }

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

// One attempt of a task, with what it needs at hand.
class FileDownload {
 public:
  FileDownload(DownloadJob& job, const DownloadTimings& timings) : job_(job), timings_(timings) {}

  DownloadOutcome run() {
    const PatcherContextRecord& ctx = *job_.context;
    const FileEntry& entry = job_.entry;
    const std::string source_text = ctx.current_source->base_url();
    ctx.send(GuiEvent::FileStarted{entry.path, job_.source_label});

    auto target = join_manifest_path(ctx.config.game.game_path, entry.path);
    if (!target) return DownloadOutcome::Fatal{target.error()};
    target_ = std::move(*target);
    if (const auto parent = target_.parent_path(); !parent.empty()) {
      std::error_code ignored;
      std::filesystem::create_directories(parent, ignored);
    }
    plain_temp_ = temp_download_path(target_);
    zst_temp_ = entry.compressed ? temp_download_zst_path(target_) : plain_temp_;

    for (;;) {
      if (ctx.cancel->is_set()) {
        remove_temp_files({zst_temp_, plain_temp_});
        return DownloadOutcome::Fatal{cancelled_message()};
      }
      attempt_bytes_.store(0);
      const TransferContext transfer{*job_.progress, ctx.events, entry, *ctx.cancel, attempt_bytes_};

      auto fetched = fetch(source_text, transfer);
      if (!fetched) {
        if (auto outcome = count_failure(fetched.error())) return std::move(*outcome);
        ctx.send(GuiEvent::LogLine{fmt::format("Ошибка {}: {}. Попытка {}/3", entry.path, fetched.error(), failures_)});
        if (!this_task::sleep_for(timings_.transfer_retry_step * failures_)) return aborted();
        continue;
      }

      std::filesystem::path to_check = plain_temp_;
      if (entry.compressed && *fetched) {
        ctx.send(GuiEvent::StatusText{
            tr(job_.language, "launcherDecompressingStatus", {{"server", job_.source_label}, {"path", entry.path}})});
        std::expected<void, std::string> unpacked;
        try {
          unpacked = decompress();
        } catch (const std::exception& error) {
          return DownloadOutcome::Fatal{fmt::format("Ошибка потока распаковки: {}", error.what())};
        }
        if (!unpacked) {
          ctx.send(GuiEvent::LogLine{fmt::format("Ошибка распаковки {}: {}", entry.path, unpacked.error())});
          remove_temp_files({zst_temp_, plain_temp_});
          if (auto outcome = count_failure(fmt::format("не удалось распаковать после 3 попыток: {}", unpacked.error()))) {
            return std::move(*outcome);
          }
          if (!this_task::sleep_for(timings_.check_retry_wait)) return aborted();
          continue;
        }
        std::error_code ignored;
        std::filesystem::remove(zst_temp_, ignored);
      }

      std::expected<std::string, std::error_code> digest;
      try {
        digest = sha256_file(to_check);
      } catch (const std::exception& error) {
        return DownloadOutcome::Fatal{fmt::format("Ошибка потока проверки {}: {}", entry.path, error.what())};
      }
      if (!digest) return DownloadOutcome::Fatal{fmt::format("Ошибка проверки {}: {}", entry.path, digest.error().message())};
      if (*digest != entry.sha256) {
        ctx.send(GuiEvent::LogLine{fmt::format("Ошибка хеша {}: повтор...", entry.path)});
        remove_temp_files({to_check, zst_temp_});
        if (auto outcome = count_failure("ошибка хеша (SHA256) после 3 попыток")) return std::move(*outcome);
        if (!this_task::sleep_for(timings_.check_retry_wait)) return aborted();
        continue;
      }
      return install(to_check);
    }
  }

 private:
  // Takes back the attempt's bytes and counts the failure; the Retry outcome
  // once the attempts are used up.
  std::optional<DownloadOutcome> count_failure(std::string error) {
    subtract_done_bytes(*job_.progress, attempt_bytes_.load());
    ++failures_;
    if (failures_ < kAttempts) return std::nullopt;
    remove_temp_files({zst_temp_, plain_temp_});
    return DownloadOutcome::Retry{std::move(job_.entry), std::move(error)};
  }

  static DownloadOutcome aborted() { return DownloadOutcome::Fatal{cancelled_message()}; }

  // Fetches into the temporary file; true when what arrived is the ".zst" form.
  std::expected<bool, std::string> fetch(const std::string& source_text, const TransferContext& transfer) {
    auto source = parse_update_source(source_text);
    if (!source) return std::unexpected(source.error());
    if (const auto* remote = std::get_if<RemoteSource>(&*source)) return fetch_remote(remote->url, transfer);
    return copy_local(std::get<LocalSource>(*source).path, transfer);
  }

  std::expected<bool, std::string> fetch_remote(const std::string& source_url, const TransferContext& transfer) {
    const FileEntry& entry = job_.entry;
    const net::HttpClient& client = job_.context->http_client;
    const std::string address = remote_file_url(entry, job_.manifest->base_url, source_url);
    if (!entry.compressed) {
      auto plain = http_download(client, address, plain_temp_, entry.size, transfer);
      if (!plain) return std::unexpected(plain.error());
      return false;
    }
    auto packed = http_download(client, zst_variant_url(address), zst_temp_,
                                entry.compressed_size.value_or(entry.size), transfer);
    if (!packed && packed.error().starts_with("HTTP 404")) {
      job_.context->send(GuiEvent::LogLine{fmt::format("Сжатый файл не найден, используем обычный: {}", entry.path)});
      auto plain = http_download(client, address, plain_temp_, entry.size, transfer);
      if (!plain) return std::unexpected(plain.error());
      return false;
    }
    if (!packed) return std::unexpected(packed.error());
    return true;
  }

  std::expected<bool, std::string> copy_local(const std::filesystem::path& folder, const TransferContext& transfer) {
    using Clock = std::chrono::steady_clock;
    const FileEntry& entry = job_.entry;
    auto located = local_source_file(folder, entry, job_.manifest->base_url);
    if (!located) return std::unexpected(located.error());
    std::filesystem::path source = std::move(*located);
    if (entry.compressed && !has_zst_extension(source)) {
      std::filesystem::path candidate = zst_variant_url(source.string());
      std::error_code ignored;
      if (std::filesystem::exists(candidate, ignored)) source = std::move(candidate);
    }
    const bool zst_used = entry.compressed && has_zst_extension(source);
    const std::filesystem::path& destination = zst_used ? zst_temp_ : plain_temp_;

    FilePtr in(std::fopen(source.c_str(), "rb"));
    if (!in) return std::unexpected(fmt::format("Ошибка чтения локального файла {}: {}", source.string(), errno_text(errno)));
    FilePtr out(std::fopen(destination.c_str(), "wb"));
    if (!out) return std::unexpected(errno_text(errno));

    const uint64_t length = entry.size == 0 ? 1 : entry.size;
    std::vector<char> buffer(kLocalCopyChunk);
    uint64_t copied = 0;
    const Clock::time_point started = Clock::now();
    Clock::time_point last_report = started;
    for (;;) {
      if (transfer.cancel.is_set() || this_task::stop_requested()) return std::unexpected(cancelled_message());
      const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), in.get());
      if (n == 0) {
        if (std::ferror(in.get())) return std::unexpected(errno_text(errno));
        break;
      }
      if (std::fwrite(buffer.data(), 1, n, out.get()) != n) return std::unexpected(errno_text(errno));
      copied += n;
      transfer.progress.add_done_bytes(n);
      const Clock::time_point now = Clock::now();
      if (now - last_report > kProgressReportInterval) {
        const double seconds = std::chrono::duration<double>(now - started).count();
        report_progress(transfer, copied, length, bytes_per_second(static_cast<double>(copied), seconds));
        last_report = now;
      }
    }
    report_progress(transfer, length, length, 0);
    if (std::fclose(out.release()) != 0) return std::unexpected(errno_text(errno));
    if (const std::error_code error = platform::sync_file(destination)) return std::unexpected(error.message());
    return zst_used;
  }

  std::expected<void, std::string> decompress() { return decompress_zst_file(zst_temp_, plain_temp_); }

  // Moves the verified file over the target in one rename (same folder), so
  // the target is at every moment either the old file or the whole new one.
  DownloadOutcome install(const std::filesystem::path& verified) {
    const PatcherContextRecord& ctx = *job_.context;
    const FileEntry& entry = job_.entry;
    std::error_code error;
    std::filesystem::rename(verified, target_, error);
    if (error) {
      return DownloadOutcome::Fatal{
          fmt::format("Ошибка замены файла {} -> {}: {}", verified.string(), target_.string(), error.message())};
    }
    if (entry.compressed) remove_temp_files({zst_temp_});
    ctx.send(GuiEvent::FileFinished{entry.path});
    const uint32_t done = job_.files_done->fetch_add(1) + 1;
    ctx.send(GuiEvent::FilesCount{static_cast<int32_t>(done), static_cast<int32_t>(job_.files_total)});
    return DownloadOutcome::Installed{entry.path};
  }

  DownloadJob& job_;
  const DownloadTimings& timings_;
  std::filesystem::path target_;
  std::filesystem::path plain_temp_;
  std::filesystem::path zst_temp_;
  uint32_t failures_ = 0;
  std::atomic<uint64_t> attempt_bytes_{0};
};

}  // namespace

DownloadOutcome download_file(DownloadJob job, const DownloadTimings& timings) {
  return FileDownload(job, timings).run();
}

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
