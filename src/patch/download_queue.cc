#include "patch/download_queue.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <set>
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

uint64_t bytes_to_travel(const std::vector<FileEntry>& files) {
  uint64_t total = 0;
  for (const FileEntry& entry : files) {
    total += entry.compressed && entry.compressed_size ? *entry.compressed_size : entry.size;
  }
  return total;
}

class DownloadRun {
 public:
  DownloadRun(const PatcherContext& context, const Manifest& manifest, const std::vector<FileEntry>& files,
              const DownloadQueueOptions& options)
      : context_(context), options_(options), manifest_(std::make_shared<const Manifest>(manifest)),
        files_total_(static_cast<uint32_t>(files.size())), queue_(files.begin(), files.end()) {
    context_->send(GuiEvent::Progress{0, 0});
    progress_ = std::make_shared<DownloadProgress>(bytes_to_travel(files));
    files_done_ = std::make_shared<std::atomic<uint32_t>>(0);
    context_->send(GuiEvent::FilesCount{0, static_cast<int32_t>(files_total_)});
    language_ = context_->settings->with([](const LauncherSettings& s) { return s.language; });
    source_label_ = source_display_label(language_, context_->current_source->base_url(), *context_->update_sources);
    const uint64_t setting = context_->settings->with([](const LauncherSettings& s) { return s.max_parallel_downloads; });
    parallel_ = parallel_downloads(setting, options_.processors.value_or(platform::processor_count()));
    context_->send(GuiEvent::LogLine{fmt::format("Параллельные загрузки: {}", parallel_)});
  }

  std::expected<void, std::string> run() {
    for (;;) {
      while (in_flight_ < parallel_ && !queue_.empty()) {
        if (context_->cancel->is_set()) return cancel();
        spawn(std::move(queue_.front()));
        queue_.pop_front();
      }
      if (in_flight_ == 0 && queue_.empty()) return finish();
      if (context_->cancel->is_set()) return cancel();
      if (tasks_.empty()) {
        if (queue_.empty()) return finish();
        continue;
      }
      auto finished = tasks_.next_for(options_.poll_interval);
      if (!finished) continue;
      if (in_flight_ > 0) --in_flight_;
      if (!*finished) return std::unexpected(std::string("download task panicked"));
      DownloadOutcome& outcome = **finished;
      if (const auto* installed = outcome.get_if<DownloadOutcome::Installed>()) {
        failed_cycles_.erase(installed->path);
        last_errors_.erase(installed->path);
        problem_files_.erase(installed->path);
      } else if (const auto* fatal = outcome.get_if<DownloadOutcome::Fatal>()) {
        return std::unexpected(fatal->error);
      } else {
        requeue(std::move(std::get<DownloadOutcome::Retry>(outcome.value)));
      }
    }
  }

 private:
  void spawn(FileEntry entry) {
    DownloadJob job{context_, std::move(entry), manifest_, source_label_, language_, progress_, files_done_,
                    files_total_};
    tasks_.spawn([job = std::move(job), timings = options_.timings]() mutable {
      return download_file(std::move(job), timings);
    });
    ++in_flight_;
  }

  void requeue(DownloadOutcome::Retry retry) {
    const std::string path = retry.entry.path;
    if (++failed_cycles_[path] > kMaxRequeues) {
      context_->send(GuiEvent::LogLine{fmt::format("Файл {} больше не ставится в очередь после {} неудачных циклов: {}",
                                                   path, kMaxRequeues, retry.error)});
      given_up_.emplace_back(path, std::move(retry.error));
      return;
    }
    last_errors_[path] = std::move(retry.error);
    problem_files_.insert(path);
    queue_.push_back(std::move(retry.entry));
    const bool only_problems = std::all_of(queue_.begin(), queue_.end(),
                                           [&](const FileEntry& e) { return problem_files_.contains(e.path); });
    if (listed_ || !only_problems) return;
    listed_ = true;
    context_->send(GuiEvent::LogLine{"В очереди остались только проблемные файлы:"});
    std::set<std::string> paths;
    for (const FileEntry& e : queue_) paths.insert(e.path);
    for (const std::string& p : paths) {
      const auto error = last_errors_.find(p);
      context_->send(GuiEvent::LogLine{
          fmt::format("  {}{}", p, error == last_errors_.end() ? std::string() : " — " + error->second)});
    }
  }

  std::expected<void, std::string> cancel() {
    tasks_.abort_all();
    while (!tasks_.empty() && tasks_.next_for(options_.poll_interval)) {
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
    return std::unexpected(fmt::format("Не удалось скачать {} из {} файлов", given_up_.size(), files_total_));
  }

  const PatcherContext& context_;
  const DownloadQueueOptions& options_;
  std::shared_ptr<const Manifest> manifest_;
  uint32_t files_total_;
  std::shared_ptr<DownloadProgress> progress_;
  std::shared_ptr<std::atomic<uint32_t>> files_done_;
  std::string language_;
  std::string source_label_;
  unsigned parallel_ = 1;
  std::deque<FileEntry> queue_;
  unsigned in_flight_ = 0;
  std::map<std::string, uint32_t> failed_cycles_;
  std::map<std::string, std::string> last_errors_;
  std::set<std::string> problem_files_;
  std::vector<std::pair<std::string, std::string>> given_up_;
  bool listed_ = false;
  // Last member: dropping the run aborts and waits for the tasks still running.
  TaskSet<DownloadOutcome> tasks_;
};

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

std::expected<void, std::string> download_all(const PatcherContext& context, const Manifest& manifest,
                                              const std::vector<FileEntry>& files,
                                              const DownloadQueueOptions& options) {
  return DownloadRun(context, manifest, files, options).run();
}

}  // namespace launcher
