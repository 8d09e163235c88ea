#include "patch/local_check.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/hashing.h"
#include "core/i18n.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "patch/file_state_cache.h"
#include "patch/paths.h"
#include "patch/source_location.h"
#include "platform/file_metadata.h"
#include "platform/system.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// The digest of `target`, with the check's two error texts.
std::expected<std::string, std::string> hash_target(const fs::path& target) {
  try {
    auto digest = sha256_file(target);
    if (!digest) return fail(fmt::format("Ошибка хеширования: {}", digest.error().message()));
    return std::move(*digest);
  } catch (const std::exception& error) {
    return fail(fmt::format("Ошибка потока хеширования: {}", error.what()));
  }
}

// A file of the manifest as the check finds it on disk.
struct PresentFile {
  fs::path target;
  int64_t modified_unix_sec = 0;
};

// The modification time as the cache keeps it; before 1970 an error.
std::expected<uint64_t, std::string> cache_time(const PresentFile& file) {
  if (file.modified_unix_sec < 0) {
    return fail(fmt::format("Некорректное время изменения {}: {}", file.target.string(),
                            "second time provided was later than self"));
  }
  return static_cast<uint64_t>(file.modified_unix_sec);
}

// One run of the check. The quick check runs on the calling thread alone;
// the full check shares this state with its workers under two locks (below).
class LocalCheck {
 public:
  LocalCheck(const PatcherContextRecord& context, const Manifest& manifest)
      : context_(context), manifest_(manifest) {}

  std::expected<std::vector<uint64_t>, std::string> run(bool full_scan, unsigned processors) {
    if (manifest_.files.empty()) return std::vector<uint64_t>{};

    language_ = context_.settings->with([](const LauncherSettings& settings) { return settings.language; });
    static const std::vector<UpdateSource> kNoSources;
    const auto& sources = context_.update_sources ? *context_.update_sources : kNoSources;
    const std::string label = source_display_label(language_, context_.current_source->base_url(), sources);
    // The sentence with the source filled in once; each file adds its path
    // (the same text as translating it with both at once).
    status_template_ = detail::replace_placeholders(tr(language_, "launcherFileCheckingStatus"), {{"server", label}});
    game_folder_ = fs::path(context_.config.game.game_path);
    settings_ = context_.settings->get();

    if (settings_.cache_in_appdata) cache_path_ = resolve_file_state_cache_path();
    if (cache_path_) {
      bool as_written = false;
      cache_ = load_file_state_cache(*cache_path_, &as_written);
      cache_changed_ = !as_written;
      if (prune_stale_cache_entries(cache_, unix_now_seconds(), &oldest_seen_) > 0) cache_changed_ = true;
    }

    auto checked = full_scan ? check_full(processors) : check_quick();
    if (!checked) return std::unexpected(checked.error());

    if (cache_path_) {
      // Entries written by this check are fresh; only loaded ones can have
      // aged past the limit while it ran.
      const uint64_t now = unix_now_seconds();
      if (has_stale_cache_entries(oldest_seen_, now) && prune_stale_cache_entries(cache_, now) > 0) {
        cache_changed_ = true;
      }
      // A file that already holds exactly this cache is left as it is.
      if (cache_changed_) {
        if (auto saved = save_file_state_cache(*cache_path_, cache_); !saved) {
          context_.send(GuiEvent::LogLine{fmt::format("Не удалось сохранить кэш проверки: {}", saved.error())});
        }
      }
    }

    std::sort(pending_.begin(), pending_.end());
    send_summary(pending_);
    return std::move(pending_);
  }

 private:
  std::expected<void, std::string> check_quick() {
    const auto& files = manifest_.files;
    for (uint64_t index = 0; index < files.size(); ++index) {
      const FileEntry& entry = files[index];
      if (context_.cancel->is_set() || this_task::stop_requested()) return fail(cancelled_message());
      send_status(entry);
      auto present = present_file(index);
      if (!present) return std::unexpected(present.error());
      if (!*present) {
        mark_pending(index);
        continue;
      }
      const PresentFile& file = **present;
      const auto modified = cache_time(file);
      if (!modified) return std::unexpected(modified.error());

      auto cached = cache_.entries.find(entry.path);
      if (cached != cache_.entries.end() && is_cache_hit(cached->second, entry, *modified)) {
        conclude();
        continue;
      }

      auto digest = hash_target(file.target);
      if (!digest) return std::unexpected(digest.error());
      if (*digest == entry.sha256) {
        confirm(entry, *modified, std::move(*digest));
      } else {
        mark_pending(index);
      }
    }
    return {};
  }

  // Every worker takes the next files in manifest order, looks at them and
  // hashes them itself; the calling thread only waits for them, then applies
  // the outcomes to the cache in manifest order.
  std::expected<void, std::string> check_full(unsigned processors) {
    const std::size_t workers = std::min<std::size_t>(hash_worker_cap(processors), manifest_.files.size());
    context_.send(GuiEvent::LogLine{fmt::format("Full Check: локальная проверка SHA256 в {} поток(ов)", workers)});
    // One worker takes one file at a time; several take a few small ones at
    // once, so they seldom wait for each other to take.
    take_count_ = workers == 1 ? 1 : kFilesPerTake;
    outcomes_.assign(manifest_.files.size(), Outcome{});

    std::vector<JoinHandle<int>> tasks;
    tasks.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
      tasks.push_back(spawn_child([this] {
        run_worker();
        std::lock_guard lock(report_mutex_);
        ++workers_done_;
        workers_done_changed_.notify_all();
        return 0;
      }));
    }
    {
      std::unique_lock lock(report_mutex_);
      const bool all_done = workers_done_changed_.wait(lock, this_task::stop_token(),
                                                        [&] { return workers_done_ == tasks.size(); });
      if (!all_done) {
        // The check itself is asked to stop: workers end after their current file.
        if (!failure_) failure_ = cancelled_message();
        stopping_ = true;
      }
    }
    tasks.clear();
    if (failure_) return fail(*failure_);

    for (uint64_t index = 0; index < outcomes_.size(); ++index) {
      const Outcome& outcome = outcomes_[index];
      if (outcome.confirmed) {
        const FileEntry& entry = manifest_.files[index];
        upsert_cache_entry(cache_, entry, outcome.modified_unix_sec, entry.sha256);
        cache_changed_ = true;
      } else {
        forget(index);
      }
    }
    return {};
  }

  void run_worker() {
    while (true) {
      uint64_t first = 0;
      uint64_t end = 0;
      {
        // Files are taken, and their first status lines sent, in manifest order.
        std::lock_guard take(take_mutex_);
        if (stopping_.load()) return;
        if (context_.cancel->is_set() || this_task::stop_requested()) {
          stop_with(cancelled_message());
          return;
        }
        if (next_ >= manifest_.files.size()) return;
        first = next_;
        end = first + 1;
        // Small files go a few at a time; a large one always alone, so that
        // no worker sits idle while another has several large files.
        for (uint64_t bytes = manifest_.files[first].size;
             end < manifest_.files.size() && end - first < take_count_ &&
             bytes + manifest_.files[end].size <= kBytesPerTake;
             ++end) {
          bytes += manifest_.files[end].size;
        }
        next_ = end;
        for (uint64_t index = first; index < end; ++index) send_status(manifest_.files[index]);
      }
      for (uint64_t index = first; index < end; ++index) {
        if (stopping_.load()) return;
        if (index > first && context_.cancel->is_set()) {
          stop_with(cancelled_message());
          return;
        }
        try {
          if (!check_one_in_full(index)) return;
        } catch (...) {
          const std::string message = detail::describe_exception(std::current_exception());
          report_internal_failure(std::source_location::current(), message);
          stop_with(fmt::format("Ошибка задачи проверки: {}",
                                message.empty() ? std::string("task panicked")
                                                : fmt::format("task panicked with message \"{}\"", message)));
          return;
        }
      }
    }
  }

  // One file of the full check, on a worker; false when the check has to end.
  bool check_one_in_full(uint64_t index) {
    const FileEntry& entry = manifest_.files[index];
    auto present = present_file(index);
    if (!present) return stop_with(std::move(present.error()));
    if (!*present) {
      report_concluded(std::nullopt);
      return true;
    }
    auto hashed = hash_file_task(index, (*present)->target, *context_.cancel);
    if (!hashed) return stop_with(std::move(hashed.error()));
    if (hashed->sha256 == entry.sha256) {
      // The time was read before hashing: a file changed meanwhile shows a
      // newer time at the next check and is hashed again.
      const auto modified = cache_time(**present);
      if (!modified) return stop_with(modified.error());
      outcomes_[index] = Outcome{.confirmed = true, .modified_unix_sec = *modified};
    }
    report_concluded(status_text(entry));
    return true;
  }

  // The status line of a hashed file (none for one that was not), then the
  // progress, both in the order in which files conclude.
  void report_concluded(std::optional<std::string> status) {
    std::lock_guard lock(report_mutex_);
    if (status) context_.send(GuiEvent::StatusText{std::move(*status)});
    conclude();
  }

  // Records the first failure and stops the workers; always false.
  bool stop_with(std::string text) {
    std::lock_guard lock(report_mutex_);
    if (!failure_) failure_ = std::move(text);
    stopping_ = true;
    return false;
  }

  // The target of manifest entry `index` with its modification time when a
  // regular file of the listed size is there (one metadata query); none when the file is to be
  // downloaded (missing, not a file, another size).
  std::expected<std::optional<PresentFile>, std::string> present_file(uint64_t index) const {
    const FileEntry& entry = manifest_.files[index];
    auto target = join_manifest_path(game_folder_, entry.path);
    if (!target) return std::unexpected(target.error());
    const auto metadata = platform::read_file_metadata(*target);
    if (!metadata || !metadata->regular || metadata->size != entry.size) return std::nullopt;
    return PresentFile{std::move(*target), metadata->modified_unix_sec};
  }

  [[nodiscard]] std::string status_text(const FileEntry& entry) const {
    return detail::replace_placeholders(status_template_, {{"path", entry.path}});
  }
  void send_status(const FileEntry& entry) const { context_.send(GuiEvent::StatusText{status_text(entry)}); }

  void confirm(const FileEntry& entry, uint64_t modified_unix_sec, std::string digest) {
    upsert_cache_entry(cache_, entry, modified_unix_sec, std::move(digest));
    cache_changed_ = true;
    conclude();
  }

  // The file is to be downloaded: listed, and its cache entry dropped.
  void forget(uint64_t index) {
    if (remove_cache_entry(cache_, manifest_.files[index].path)) cache_changed_ = true;
    pending_.push_back(index);
  }

  void mark_pending(uint64_t index) {
    forget(index);
    conclude();
  }

  void conclude() {
    ++concluded_;
    const float percent = static_cast<float>(concluded_) / static_cast<float>(manifest_.files.size()) * 100.0F;
    context_.send(GuiEvent::Progress{.file_percent = std::clamp(percent, 0.0F, 100.0F), .total_percent = 0.0F});
  }

  void send_summary(const std::vector<uint64_t>& to_download) const {
    if (to_download.empty()) {
      context_.send(GuiEvent::StatusText{"Все файлы актуальны"});
      return;
    }
    uint64_t total = 0;
    for (const uint64_t index : to_download) {
      const FileEntry& entry = manifest_.files[index];
      const uint64_t size = entry.compressed && entry.compressed_size ? *entry.compressed_size : entry.size;
      total = size > UINT64_MAX - total ? UINT64_MAX : total + size;
    }
    const std::string size_text = format_bytes(total);
    context_.send(GuiEvent::StatusText{
        fmt::format("Требуется обновление: {} файлов ({})", to_download.size(), size_text)});
    context_.send(GuiEvent::LogLine{fmt::format("К загрузке: {} файлов, {}", to_download.size(), size_text)});
  }

  const PatcherContextRecord& context_;
  const Manifest& manifest_;
  std::string language_;
  std::string status_template_;
  fs::path game_folder_;
  LauncherSettings settings_;
  std::optional<fs::path> cache_path_;

  // What the full check found for one file: confirmed with its time, or (by
  // default) to be downloaded. Each worker writes only the files it took.
  struct Outcome {
    bool confirmed = false;
    uint64_t modified_unix_sec = 0;
  };
  static constexpr uint64_t kFilesPerTake = 4;
  static constexpr uint64_t kBytesPerTake = 256 * 1024;

  // In the full check: `take_mutex_` guards the next files to take and the
  // order of first status lines; `report_mutex_` guards the progress count,
  // the order of the events that conclude a file, the failure and the count
  // of finished workers.
  std::mutex take_mutex_;
  uint64_t next_ = 0;
  uint64_t take_count_ = 1;
  std::vector<Outcome> outcomes_;
  std::mutex report_mutex_;
  std::condition_variable_any workers_done_changed_;
  std::size_t workers_done_ = 0;
  std::atomic<bool> stopping_{false};
  std::optional<std::string> failure_;
  FileStateCache cache_;
  bool cache_changed_ = false;
  // The oldest last-seen time among the entries loaded (and kept).
  uint64_t oldest_seen_ = UINT64_MAX;
  std::vector<uint64_t> pending_;
  std::size_t concluded_ = 0;
};

}  // namespace

unsigned hash_worker_cap(unsigned processors) {
  if (processors == 0) return 2;
  if (processors <= 2) return 1;
  if (processors <= 4) return 2;
  if (processors <= 8) return 4;
  if (processors <= 12) return 6;
  if (processors <= 16) return 8;
  if (processors <= 24) return 10;
  return 12;
}

std::expected<HashedFile, std::string> hash_file_task(uint64_t index, const fs::path& target,
                                                      const CancelFlag& cancel) {
  if (cancel.is_set()) return fail(cancelled_message());
  auto digest = hash_target(target);
  if (!digest) return std::unexpected(digest.error());
  return HashedFile{.index = index, .sha256 = std::move(*digest)};
}

std::expected<std::vector<uint64_t>, std::string> verify_local_files(const PatcherContext& context,
                                                                     const Manifest& manifest, bool full_scan) {
  return verify_local_files(context, manifest, full_scan, platform::processor_count());
}

std::expected<std::vector<uint64_t>, std::string> verify_local_files(const PatcherContext& context,
                                                                     const Manifest& manifest, bool full_scan,
                                                                     unsigned processors) {
  return LocalCheck(*context, manifest).run(full_scan, processors);
}

}  // namespace launcher
