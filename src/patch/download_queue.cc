#include "patch/download_queue.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <source_location>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "core/runtime.h"
#include "patch/download_progress.h"
#include "patch/source_location.h"
#include "platform/system.h"

namespace launcher {
namespace {

// A file whose task gives up this many times more is dropped on the next.
constexpr uint32_t kMaxRequeues = 6;

// A fixed set of download workers, each a task of its own, taking manifest
// indices from one queue and handing back how each file ended. Dropping the
// set asks every worker to stop and waits for them.
class DownloadWorkers {
 public:
  struct Finished {
    uint64_t index = 0;
    // None when the task broke down (an internal failure, reported already).
    std::optional<DownloadOutcome> outcome;
  };

  DownloadWorkers(const DownloadRunShared& run, std::size_t count) {
    auto [results_tx, results_rx] = make_channel<Finished>();
    results_ = std::move(results_rx);
    workers_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      workers_.push_back(spawn([this, &run, results = results_tx]() {
        work(run, results);
        return 0;
      }));
    }
  }
  DownloadWorkers(const DownloadWorkers&) = delete;
  DownloadWorkers& operator=(const DownloadWorkers&) = delete;
  ~DownloadWorkers() { workers_.clear(); }

  // Only as many files as there are workers are ever waiting or running.
  void submit(uint64_t index) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(index);
    }
    ready_.notify_one();
  }

  // The next file to finish, waiting at most `timeout`.
  std::optional<Finished> next_for(std::chrono::milliseconds timeout) {
    auto finished = results_.receive_for(timeout);
    if (!finished) return std::nullopt;
    return std::move(*finished);
  }

  // Asks every worker to stop at its next wait point.
  void abort() {
    for (auto& worker : workers_) worker.abort();
  }

 private:
  void work(const DownloadRunShared& run, const Sender<Finished>& results) {
    for (;;) {
      std::optional<uint64_t> index;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, this_task::stop_token(), [&] { return !jobs_.empty(); });
        if (jobs_.empty()) return;
        index = jobs_.front();
        jobs_.pop_front();
      }
      Finished finished{*index, std::nullopt};
      try {
        finished.outcome.emplace(download_file(run, *index));
      } catch (...) {
        report_internal_failure(std::source_location::current(), detail::describe_exception(std::current_exception()));
        results.send(std::move(finished));
        return;
      }
      results.send(std::move(finished));
    }
  }

  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<uint64_t> jobs_;
  Receiver<Finished> results_;
  // Last member: cleared first, so no worker outlives what it uses.
  std::vector<JoinHandle<int>> workers_;
};

class DownloadRun {
 public:
  DownloadRun(const PatcherContext& context, const Manifest& manifest, std::vector<uint64_t> files,
              const DownloadQueueOptions& options)
      : context_(context), options_(options), manifest_(manifest), queue_(files.begin(), files.end()) {
    context_->send(GuiEvent::Progress{0, 0});
    shared_.context = context_;
    shared_.manifest = &manifest_;
    shared_.files_total = static_cast<uint32_t>(files.size());
    shared_.progress = std::make_shared<DownloadProgress>(bytes_to_travel(manifest_, files));
    shared_.files_done = std::make_shared<std::atomic<uint32_t>>(0);
    shared_.timings = options_.timings;
    context_->send(GuiEvent::FilesCount{0, static_cast<int32_t>(shared_.files_total)});
    shared_.language = context_->settings->with([](const LauncherSettings& s) { return s.language; });
    static const std::vector<UpdateSource> kNoSources;
    const auto& sources = context_->update_sources ? *context_->update_sources : kNoSources;
    shared_.source_label = source_display_label(shared_.language, context_->current_source->base_url(), sources);
    const uint64_t setting = context_->settings->with([](const LauncherSettings& s) { return s.max_parallel_downloads; });
    parallel_ = parallel_downloads(setting, options_.processors.value_or(platform::processor_count()));
    context_->send(GuiEvent::LogLine{fmt::format("Параллельные загрузки: {}", parallel_)});
    fresh_in_queue_ = queue_.size();
  }

  std::expected<void, std::string> run() {
    for (;;) {
      while (in_flight_ < parallel_ && !queue_.empty()) {
        if (context_->cancel->is_set()) return cancel();
        const uint64_t index = queue_.front();
        queue_.pop_front();
        if (!problem_files_.contains(index)) --fresh_in_queue_;
        start(index);
      }
      if (in_flight_ == 0 && queue_.empty()) return finish();
      if (context_->cancel->is_set()) return cancel();
      auto finished = workers_->next_for(options_.poll_interval);
      if (!finished) continue;
      if (in_flight_ > 0) --in_flight_;
      if (!finished->outcome) return std::unexpected(std::string("download task panicked"));
      DownloadOutcome& outcome = *finished->outcome;
      if (const auto* installed = outcome.get_if<DownloadOutcome::Installed>()) {
        failed_cycles_.erase(installed->index);
        last_errors_.erase(installed->index);
        problem_files_.erase(installed->index);
      } else if (const auto* fatal = outcome.get_if<DownloadOutcome::Fatal>()) {
        return std::unexpected(fatal->error);
      } else {
        requeue(std::move(std::get<DownloadOutcome::Retry>(outcome.value)));
      }
    }
  }

 private:
  const std::string& path_of(uint64_t index) const { return manifest_.files[index].path; }

  void start(uint64_t index) {
    // The workers come with the first file: as many as may run at once, and
    // no more than there are files.
    if (!workers_) workers_.emplace(shared_, std::min<std::size_t>(parallel_, shared_.files_total));
    workers_->submit(index);
    ++in_flight_;
  }

  void requeue(DownloadOutcome::Retry retry) {
    const uint64_t index = retry.index;
    if (++failed_cycles_[index] > kMaxRequeues) {
      context_->send(GuiEvent::LogLine{fmt::format("Файл {} больше не ставится в очередь после {} неудачных циклов: {}",
                                                   path_of(index), kMaxRequeues, retry.error)});
      given_up_.emplace_back(path_of(index), std::move(retry.error));
      last_errors_.erase(index);
      return;
    }
    last_errors_[index] = std::move(retry.error);
    problem_files_.insert(index);
    queue_.push_back(index);
    // Only problem files are left once no queued file is a fresh one.
    if (listed_ || fresh_in_queue_ > 0) return;
    listed_ = true;
    context_->send(GuiEvent::LogLine{"В очереди остались только проблемные файлы:"});
    std::set<std::string> paths;
    std::unordered_map<std::string, const std::string*> errors;
    for (const uint64_t queued : queue_) {
      paths.insert(path_of(queued));
      if (const auto error = last_errors_.find(queued); error != last_errors_.end()) {
        errors[path_of(queued)] = &error->second;
      }
    }
    for (const std::string& p : paths) {
      const auto error = errors.find(p);
      context_->send(
          GuiEvent::LogLine{fmt::format("  {}{}", p, error == errors.end() ? std::string() : " — " + *error->second)});
    }
  }

  std::expected<void, std::string> cancel() {
    if (workers_) {
      workers_->abort();
      while (in_flight_ > 0 && workers_->next_for(options_.poll_interval)) --in_flight_;
    }
    context_->send(GuiEvent::UpdateCancelled{});
    return std::unexpected(cancelled_message());
  }

  std::expected<void, std::string> finish() {
    if (given_up_.empty()) {
      context_->send(GuiEvent::Progress{100, 100});
      context_->send(GuiEvent::PatchComplete{});
      return {};
    }
    context_->send(GuiEvent::LogLine{"Итог: не удалось скачать следующие файлы (исчерпаны повторы):"});
    std::stable_sort(given_up_.begin(), given_up_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [path, error] : given_up_) {
      context_->send(GuiEvent::LogLine{fmt::format("  {} — {}", path, error)});
    }
    return std::unexpected(fmt::format("Не удалось скачать {} из {} файлов", given_up_.size(), shared_.files_total));
  }

  const PatcherContext& context_;
  const DownloadQueueOptions& options_;
  const Manifest& manifest_;
  DownloadRunShared shared_;
  unsigned parallel_ = 1;
  std::deque<uint64_t> queue_;
  // Queued files that have never been put back.
  std::size_t fresh_in_queue_ = 0;
  unsigned in_flight_ = 0;
  std::unordered_map<uint64_t, uint32_t> failed_cycles_;
  std::unordered_map<uint64_t, std::string> last_errors_;
  std::unordered_set<uint64_t> problem_files_;
  std::vector<std::pair<std::string, std::string>> given_up_;
  bool listed_ = false;
  // Last member: dropping the run stops and waits for the workers first.
  std::optional<DownloadWorkers> workers_;
};

// The indices in order, each once.
std::vector<uint64_t> distinct(const std::vector<uint64_t>& files) {
  std::vector<uint64_t> result;
  result.reserve(files.size());
  std::unordered_set<uint64_t> seen;
  seen.reserve(files.size());
  for (const uint64_t index : files) {
    if (seen.insert(index).second) result.push_back(index);
  }
  return result;
}

}  // namespace

unsigned parallel_downloads(uint64_t setting, unsigned processors) {
  unsigned cap = 4;
  if (processors >= 17) {
    cap = 14;
  } else if (processors >= 13) {
    cap = 12;
  } else if (processors >= 9) {
    cap = 10;
  } else if (processors >= 5) {
    cap = 8;
  }
  if (setting == 0) return 1;
  return static_cast<unsigned>(std::min<uint64_t>(setting, cap));
}

uint64_t bytes_to_travel(const Manifest& manifest, const std::vector<uint64_t>& files) {
  uint64_t total = 0;
  for (const uint64_t index : files) {
    const FileEntry& entry = manifest.files[index];
    const uint64_t bytes = entry.compressed && entry.compressed_size ? *entry.compressed_size : entry.size;
    total = bytes > std::numeric_limits<uint64_t>::max() - total ? std::numeric_limits<uint64_t>::max() : total + bytes;
  }
  return total;
}

std::expected<void, std::string> download_all(const PatcherContext& context, const Manifest& manifest,
                                              const std::vector<uint64_t>& files,
                                              const DownloadQueueOptions& options) {
  for (const uint64_t index : files) {
    if (index >= manifest.files.size()) {
      return std::unexpected(
          fmt::format("Некорректный номер файла {} в списке загрузки: в манифесте {} файлов", index, manifest.files.size()));
    }
  }
  return DownloadRun(context, manifest, distinct(files), options).run();
}

}  // namespace launcher
