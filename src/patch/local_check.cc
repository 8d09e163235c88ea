#include "patch/local_check.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/hashing.h"
#include "core/i18n.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "patch/file_state_cache.h"
#include "patch/paths.h"
#include "patch/source_location.h"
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

// The target's length; none when it cannot be queried (missing, not a
// regular file, not reachable), which makes the file pending.
std::optional<uint64_t> read_target_length(const fs::path& target) {
  std::error_code error;
  const uintmax_t size = fs::file_size(target, error);
  if (error) return std::nullopt;
  return static_cast<uint64_t>(size);
}

// The target's modification time in whole seconds since 1970.
std::expected<uint64_t, std::string> read_modified_seconds(const fs::path& target) {
  std::error_code error;
  const auto file_time = fs::last_write_time(target, error);
  if (error) return fail(error.message());
  const auto since_epoch = std::chrono::file_clock::to_sys(file_time).time_since_epoch();
  if (since_epoch.count() < 0) {
    return fail(fmt::format("Некорректное время изменения {}: {}", target.string(),
                            "second time provided was later than self"));
  }
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

// The result of one hashing job, tagged with the worker that ran it.
struct HashReport {
  std::size_t worker = 0;
  fs::path target;
  // Set when the job itself broke down (an internal failure).
  std::optional<std::string> task_failure;
  std::expected<HashedFile, std::string> result = fail("");
};

struct HashJob {
  uint64_t index = 0;
  fs::path target;
};

// A fixed set of hashing tasks, each on its own thread, fed one job at a time;
// at most `workers` files are hashed together. Dropping the pool stops the
// tasks once their current hash is done.
class HashPool {
 public:
  HashPool(std::size_t workers, std::shared_ptr<CancelFlag> cancel) {
    auto [results_tx, results_rx] = make_channel<HashReport>();
    results_ = std::move(results_rx);
    for (std::size_t worker = 0; worker < workers; ++worker) {
      auto [job_tx, job_rx] = make_channel<HashJob>();
      jobs_.push_back(std::move(job_tx));
      idle_.push_back(workers - 1 - worker);
      tasks_.push_back(spawn([worker, jobs = std::move(job_rx), results = results_tx, cancel]() mutable {
        run_worker(worker, jobs, results, *cancel);
        return 0;
      }));
    }
  }
  HashPool(const HashPool&) = delete;
  HashPool& operator=(const HashPool&) = delete;
  ~HashPool() {
    jobs_.clear();
    tasks_.clear();
  }

  [[nodiscard]] std::size_t running() const { return jobs_.size() - idle_.size(); }
  [[nodiscard]] bool has_idle() const { return !idle_.empty(); }

  void submit(HashJob job) {
    const std::size_t worker = idle_.back();
    idle_.pop_back();
    jobs_[worker].send(std::move(job));
  }

  // The next finished job; an error text when waiting was stopped or every
  // worker is gone.
  std::expected<HashReport, std::string> next() {
    auto report = results_.receive(this_task::stop_token());
    if (!report) {
      if (report.error() == RecvError::Stopped) return fail(cancelled_message());
      return fail("Ошибка задачи проверки: hashing tasks ended unexpectedly");
    }
    idle_.push_back(report->worker);
    return std::move(*report);
  }

 private:
  static void run_worker(std::size_t worker, Receiver<HashJob>& jobs, const Sender<HashReport>& results,
                         const CancelFlag& cancel) {
    while (true) {
      auto job = jobs.receive(this_task::stop_token());
      if (!job) return;
      HashReport report;
      report.worker = worker;
      report.target = job->target;
      try {
        report.result = hash_file_task(job->index, job->target, cancel);
      } catch (...) {
        const std::string message = detail::describe_exception(std::current_exception());
        report_internal_failure(std::source_location::current(), message);
        report.task_failure = message.empty() ? std::string("task panicked")
                                              : fmt::format("task panicked with message \"{}\"", message);
        results.send(std::move(report));
        return;
      }
      results.send(std::move(report));
    }
  }

  Receiver<HashReport> results_;
  std::vector<Sender<HashJob>> jobs_;
  std::vector<std::size_t> idle_;
  std::vector<JoinHandle<int>> tasks_;
};

// One run of the check; only the thread that runs it touches its state.
class LocalCheck {
 public:
  LocalCheck(const PatcherContextRecord& context, const Manifest& manifest)
      : context_(context), manifest_(manifest) {}

  std::expected<std::vector<uint64_t>, std::string> run(bool full_scan, unsigned processors) {
    if (manifest_.files.empty()) return std::vector<uint64_t>{};

    language_ = context_.settings->with([](const LauncherSettings& settings) { return settings.language; });
    static const std::vector<UpdateSource> kNoSources;
    const auto& sources = context_.update_sources ? *context_.update_sources : kNoSources;
    label_ = source_display_label(language_, context_.current_source->base_url(), sources);
    game_folder_ = fs::path(context_.config.game.game_path);
    settings_ = context_.settings->get();

    if (settings_.cache_in_appdata) cache_path_ = resolve_file_state_cache_path();
    if (cache_path_) {
      cache_ = load_file_state_cache(*cache_path_);
      prune_stale_cache_entries(cache_);
    }

    auto checked = full_scan ? check_full(processors) : check_quick();
    if (!checked) return std::unexpected(checked.error());

    if (cache_path_) {
      prune_stale_cache_entries(cache_);
      if (auto saved = save_file_state_cache(*cache_path_, cache_); !saved) {
        context_.send(GuiEvent::LogLine{fmt::format("Не удалось сохранить кэш проверки: {}", saved.error())});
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
      auto target = present_target(index);
      if (!target) return std::unexpected(target.error());
      if (!*target) continue;
      const fs::path& path = **target;

      auto modified = read_modified_seconds(path);
      if (!modified) return std::unexpected(modified.error());

      auto cached = cache_.entries.find(entry.path);
      if (cached != cache_.entries.end() && cached->second.size == entry.size &&
          cached->second.modified_unix_sec == *modified && cached->second.sha256 == entry.sha256) {
        conclude();
        continue;
      }

      auto digest = hash_target(path);
      if (!digest) return std::unexpected(digest.error());
      if (*digest == entry.sha256) {
        upsert_cache_entry(cache_, entry, *modified, std::move(*digest));
        conclude();
      } else {
        mark_pending(index);
      }
    }
    return {};
  }

  std::expected<void, std::string> check_full(unsigned processors) {
    const auto& files = manifest_.files;
    const std::size_t workers = std::min<std::size_t>(hash_worker_cap(processors), files.size());
    context_.send(GuiEvent::LogLine{fmt::format("Full Check: локальная проверка SHA256 в {} поток(ов)", workers)});

    HashPool pool(workers, context_.cancel);
    uint64_t next = 0;
    while (next < files.size() || pool.running() > 0) {
      if (next < files.size() && pool.has_idle()) {
        if (context_.cancel->is_set() || this_task::stop_requested()) return fail(cancelled_message());
        const uint64_t index = next++;
        const FileEntry& entry = files[index];
        send_status(entry);
        auto target = present_target(index);
        if (!target) return std::unexpected(target.error());
        if (*target) pool.submit(HashJob{.index = index, .target = std::move(**target)});
        continue;
      }

      auto report = pool.next();
      if (!report) return std::unexpected(report.error());
      if (report->task_failure) return fail(fmt::format("Ошибка задачи проверки: {}", *report->task_failure));
      if (!report->result) return std::unexpected(report->result.error());
      const uint64_t index = report->result->index;
      const FileEntry& entry = files[index];
      send_status(entry);
      if (report->result->sha256 != entry.sha256) {
        mark_pending(index);
        continue;
      }
      auto modified = read_modified_seconds(report->target);
      if (!modified) return std::unexpected(modified.error());
      upsert_cache_entry(cache_, entry, *modified, std::move(report->result->sha256));
      conclude();
    }
    return {};
  }

  // The target of manifest entry `index` when a file of the listed size is
  // there; otherwise the entry is listed for download and none is returned.
  std::expected<std::optional<fs::path>, std::string> present_target(uint64_t index) {
    const FileEntry& entry = manifest_.files[index];
    auto target = join_manifest_path(game_folder_, entry.path);
    if (!target) return std::unexpected(target.error());
    const auto length = read_target_length(*target);
    if (!length || *length != entry.size) {
      mark_pending(index);
      return std::nullopt;
    }
    return std::optional<fs::path>(std::move(*target));
  }

  void send_status(const FileEntry& entry) const {
    context_.send(GuiEvent::StatusText{
        tr(language_, "launcherFileCheckingStatus", {{"server", label_}, {"path", entry.path}})});
  }

  void mark_pending(uint64_t index) {
    remove_cache_entry(cache_, manifest_.files[index].path);
    pending_.push_back(index);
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
  std::string label_;
  fs::path game_folder_;
  LauncherSettings settings_;
  std::optional<fs::path> cache_path_;
  FileStateCache cache_;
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
