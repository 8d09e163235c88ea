#include "patch/download_queue.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <source_location>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/i18n.h"
#include "core/runtime.h"
#include "patch/download_progress.h"
#include "patch/source_location.h"
#include "platform/system.h"

namespace launcher {
namespace {

// A file whose task gives up this many times more is dropped on the next.
constexpr uint32_t kMaxRequeues = 6;

// The queue of a run and the fixed set of download workers that take files
// from it, each worker a task of its own. Workers take the next file
// themselves as soon as they are free, so no file waits for the run's own
// thread; the run hears how each file ended and puts failed ones back.
// Dropping the set asks every worker to stop and waits for them.
class DownloadWorkers {
 public:
  struct Finished {
    uint64_t index = 0;
    // None when the task broke down (an internal failure, reported already).
    std::optional<DownloadOutcome> outcome;
    // Only a wake-up: the last file was installed and the run may end.
    bool wake_only = false;
  };

  DownloadWorkers(const DownloadRunShared& run, const std::vector<uint64_t>& files, std::size_t count) {
    for (const uint64_t index : files) queue_.push_back(Queued{index, false});
    fresh_ = queue_.size();
    auto [results_tx, results_rx] = make_channel<Finished>();
    results_ = std::move(results_rx);
    workers_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      // Workers stop with the run's own task: an aborted job ends their
      // transfers too.
      workers_.push_back(spawn_child([this, &run, results = results_tx]() {
        work(run, results);
        return 0;
      }));
    }
  }
  DownloadWorkers(const DownloadWorkers&) = delete;
  DownloadWorkers& operator=(const DownloadWorkers&) = delete;
  // Every worker is asked to stop before the first is waited for, so none
  // goes on with its file (and its messages) while another winds down.
  ~DownloadWorkers() {
    abort();
    workers_.clear();
  }

  // Nothing queued and every file taken has been handed back with done().
  [[nodiscard]] bool drained() {
    std::lock_guard lock(mutex_);
    return queue_.empty() && taken_.empty();
  }
  [[nodiscard]] std::size_t taken() {
    std::lock_guard lock(mutex_);
    return taken_.size();
  }

  // The next file to finish, waiting at most `timeout` (less when the run's
  // task is asked to stop).
  std::optional<Finished> next_for(std::chrono::milliseconds timeout) {
    auto finished = results_.receive_for(timeout, this_task::stop_token());
    if (!finished) return std::nullopt;
    return std::move(*finished);
  }

  // The run has dealt with the finished file `index`.
  void done(uint64_t index) {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(taken_.begin(), taken_.end(), [&](const Queued& q) { return q.index == index; });
    if (it == taken_.end()) return;
    if (!it->put_back) --fresh_;
    taken_.erase(it);
  }

  // Puts a file back at the end of the queue. Returns the files still to do
  // (queued or running) when every one of them has been put back before,
  // else nothing.
  std::optional<std::vector<uint64_t>> put_back(uint64_t index) {
    std::optional<std::vector<uint64_t>> only_problems;
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(Queued{index, true});
      if (fresh_ == 0) {
        only_problems.emplace();
        for (const Queued& queued : queue_) only_problems->push_back(queued.index);
        for (const Queued& running : taken_) only_problems->push_back(running.index);
      }
    }
    ready_.notify_one();
    return only_problems;
  }

  // Asks every worker to stop at its next wait point; no file is taken after.
  void abort() {
    for (auto& worker : workers_) worker.abort();
  }

 private:
  struct Queued {
    uint64_t index = 0;
    // It was put back after a failed cycle.
    bool put_back = false;
  };

  void work(const DownloadRunShared& run, const Sender<Finished>& results) {
    const CancelFlag& cancel = *run.context->cancel;
    for (;;) {
      uint64_t index = 0;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, this_task::stop_token(), [&] { return !queue_.empty(); });
        // A set cancel flag: the run's thread ends the run; nothing new starts.
        if (queue_.empty() || cancel.is_set()) return;
        taken_.push_back(queue_.front());
        queue_.pop_front();
        index = taken_.back().index;
      }
      Finished finished{index, std::nullopt, false};
      try {
        finished.outcome.emplace(download_file(run, index));
      } catch (...) {
        report_internal_failure(std::source_location::current(), detail::describe_exception(std::current_exception()));
        results.send(std::move(finished));
        return;
      }
      // A file installed at its first cycle leaves nothing for the run to
      // do: the worker settles it here and the run's thread is not woken,
      // unless it was the last one.
      if (finished.outcome->get_if<DownloadOutcome::Installed>() && settle_first_install(index)) {
        if (drained()) results.send(Finished{index, std::nullopt, true});
        continue;
      }
      results.send(std::move(finished));
    }
  }

  // Done with a file installed in its first cycle; false for one that was
  // put back before (the run keeps its failure record).
  bool settle_first_install(uint64_t index) {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(taken_.begin(), taken_.end(), [&](const Queued& q) { return q.index == index; });
    if (it == taken_.end() || it->put_back) return false;
    --fresh_;
    taken_.erase(it);
    return true;
  }

  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<Queued> queue_;
  // Files queued or taken that were never put back.
  std::size_t fresh_ = 0;
  // Files taken by a worker and not yet dealt with by the run.
  std::vector<Queued> taken_;
  Receiver<Finished> results_;
  // Last member: cleared first, so no worker outlives what it uses.
  std::vector<JoinHandle<int>> workers_;
};

class DownloadRun {
 public:
  DownloadRun(const PatcherContext& context, const Manifest& manifest, const std::vector<uint64_t>& files,
              const DownloadQueueOptions& options)
      : context_(context), options_(options), manifest_(manifest) {
    context_->send(GuiEvent::Progress{0, 0});
    shared_.context = context_;
    shared_.manifest = &manifest_;
    shared_.files_total = static_cast<uint32_t>(files.size());
    shared_.progress = std::make_shared<DownloadProgress>(bytes_to_travel(manifest_, files));
    shared_.files_done = std::make_shared<std::atomic<uint32_t>>(0);
    shared_.timings = options_.timings;
    shared_.still_ours = options_.still_ours;
    context_->send(GuiEvent::FilesCount{0, static_cast<int32_t>(shared_.files_total)});
    shared_.language = context_->settings->with([](const LauncherSettings& s) { return s.language; });
    static const std::vector<UpdateSource> kNoSources;
    const auto& sources = context_->update_sources ? *context_->update_sources : kNoSources;
    shared_.source_label = source_display_label(shared_.language, context_->current_source->base_url(), sources);
    const uint64_t setting = context_->settings->with([](const LauncherSettings& s) { return s.max_parallel_downloads; });
    const unsigned parallel = parallel_downloads(setting, options_.processors.value_or(platform::processor_count()));
    context_->send(GuiEvent::LogLine{fmt::format("Параллельные загрузки: {}", parallel)});
    // A cancel seen before the first file starts stops the run before any.
    if (context_->cancel->is_set()) return;
    workers_.emplace(shared_, files, std::min<std::size_t>(parallel, files.size()));
  }

  std::expected<void, std::string> run() {
    for (;;) {
      // An aborted run sends nothing more; its workers stop with it and are
      // waited for when the run ends.
      if (this_task::stop_requested()) return std::unexpected(cancelled_message());
      if (context_->cancel->is_set()) return cancel();
      if (!workers_ || workers_->drained()) return finish();
      auto finished = workers_->next_for(options_.poll_interval);
      if (!finished || finished->wake_only) continue;
      workers_->done(finished->index);
      if (!finished->outcome) return std::unexpected(std::string("download task panicked"));
      DownloadOutcome& outcome = *finished->outcome;
      if (const auto* installed = outcome.get_if<DownloadOutcome::Installed>()) {
        failed_cycles_.erase(installed->index);
        last_errors_.erase(installed->index);
      } else if (const auto* fatal = outcome.get_if<DownloadOutcome::Fatal>()) {
        return std::unexpected(fatal->error);
      } else {
        requeue(std::move(std::get<DownloadOutcome::Retry>(outcome.value)));
      }
    }
  }

 private:
  const std::string& path_of(uint64_t index) const { return manifest_.files[index].path; }

  void requeue(DownloadOutcome::Retry retry) {
    const uint64_t index = retry.index;
    if (++failed_cycles_[index] > kMaxRequeues) {
      context_->send(GuiEvent::LogLine{fmt::format("Файл {} больше не ставится в очередь после {} неудачных циклов: {}",
                                                   path_of(index), kMaxRequeues, retry.error)});
      given_up_.emplace_back(path_of(index), std::move(retry.error));
      last_errors_.erase(index);
      // No later turn of this run resumes from what its attempts brought.
      remove_entry_temp_files(context_->config.game.game_path, manifest_.files[index]);
      return;
    }
    last_errors_[index] = std::move(retry.error);
    const auto only_problems = workers_->put_back(index);
    if (listed_ || !only_problems) return;
    listed_ = true;
    context_->send(GuiEvent::LogLine{"В очереди остались только проблемные файлы:"});
    std::map<std::string, const std::string*> paths;
    for (const uint64_t queued : *only_problems) {
      const auto error = last_errors_.find(queued);
      const std::string* text = error == last_errors_.end() ? nullptr : &error->second;
      const auto [it, inserted] = paths.emplace(path_of(queued), text);
      if (!inserted && text) it->second = text;
    }
    for (const auto& [p, error] : paths) {
      context_->send(GuiEvent::LogLine{fmt::format("  {}{}", p, error ? " — " + *error : std::string())});
    }
  }

  std::expected<void, std::string> cancel() {
    if (workers_) {
      workers_->abort();
      while (workers_->taken() > 0) {
        auto finished = workers_->next_for(options_.poll_interval);
        if (!finished) break;
        if (!finished->wake_only) workers_->done(finished->index);
      }
    }
    context_->send(GuiEvent::UpdateCancelled{});
    return std::unexpected(cancelled_message());
  }

  std::expected<void, std::string> finish() {
    if (shared_.still_ours && !shared_.still_ours()) return std::unexpected(tr(shared_.language, "launcherLockedGameFolder"));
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
  std::unordered_map<uint64_t, uint32_t> failed_cycles_;
  std::unordered_map<uint64_t, std::string> last_errors_;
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
