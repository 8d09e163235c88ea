/*
 * Keeps the running byte count of one download run and turns it into percentages, speeds and
 * progress events. Tasks add bytes as they arrive and take back a failed attempt's bytes.
 * record_report reads the count, start time and total together under the mutex, so one report
 * never mixes moments, and stores its percentages for the getters. report_progress then sends the
 * three events without holding the lock.
 */
#include "patch/download_progress.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/hashing.h"

namespace launcher {

void DownloadProgress::add_done_bytes(uint64_t n) {
  std::lock_guard lock(mutex_);
  done_bytes_ += n;
}

void DownloadProgress::subtract_done_bytes(uint64_t n) {
  if (n == 0) return;
  std::lock_guard lock(mutex_);
  // Clamps at 0 instead of wrapping: taking back 500 from a count of 300 leaves 0.
  done_bytes_ = done_bytes_ > n ? done_bytes_ - n : 0;
}

DownloadProgress::Report DownloadProgress::record_report(uint64_t got, uint64_t length, Clock::time_point now) {
  // A zero length counts as 1, avoiding division by zero: got 0 gives 0%, while any got above 0 is
  // capped at 100%.
  const uint64_t len1 = length == 0 ? 1 : length;
  std::lock_guard lock(mutex_);
  Report report;
  report.file_percent = std::min(static_cast<float>(got) / static_cast<float>(len1), 1.0F) * 100.0F;
  // A run with nothing to transfer (total 0) reads as complete.
  report.total_percent =
      total_bytes_ == 0
          ? 100.0F
          : std::min(static_cast<float>(done_bytes_) / static_cast<float>(total_bytes_), 1.0F) * 100.0F;
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  report.overall_speed = bytes_per_second(static_cast<double>(done_bytes_), elapsed);
  report.done_bytes = done_bytes_;
  report.total_bytes = total_bytes_;
  file_percent_ = report.file_percent;
  total_percent_ = report.total_percent;
  return report;
}

uint64_t DownloadProgress::done_bytes() const {
  std::lock_guard lock(mutex_);
  return done_bytes_;
}

float DownloadProgress::file_percent() const {
  std::lock_guard lock(mutex_);
  return file_percent_;
}

float DownloadProgress::total_percent() const {
  std::lock_guard lock(mutex_);
  return total_percent_;
}

uint64_t bytes_per_second(double bytes, double seconds) {
  // Written as !(seconds > 0) so that a NaN time returns 0, as zero and negative times do.
  if (!(seconds > 0)) return 0;
  const double rate = bytes / seconds;
  if (std::isnan(rate) || rate <= 0) return 0;
  // This is 2^64, one past the largest uint64_t; converting a double at or above it is undefined,
  // so the result saturates instead.
  if (rate >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(rate);
}

void add_progress_bytes(DownloadProgress& progress, std::atomic<uint64_t>& attempt_bytes, uint64_t n) {
  attempt_bytes.fetch_add(n);
  progress.add_done_bytes(n);
}

void subtract_done_bytes(DownloadProgress& progress, uint64_t n) { progress.subtract_done_bytes(n); }

void report_progress(const TransferContext& context, uint64_t got, uint64_t length, uint64_t file_speed) {
  // The same floor of 1 as record_report, so the shown size matches the divisor of the file
  // percentage.
  const uint64_t len1 = length == 0 ? 1 : length;
  const DownloadProgress::Report report = context.progress.record_report(got, length);
  const std::string& path = context.entry.path;
  context.events.send(GuiEvent::Progress{report.file_percent, report.total_percent});
  context.events.send(GuiEvent::FileLabels{
      path,
      fmt::format("{}/s  {} / {}", format_bytes(report.overall_speed), format_bytes(report.done_bytes),
                  format_bytes(report.total_bytes)),
      ""});
  context.events.send(GuiEvent::FileProgress{path, fmt::format("{} / {}", format_bytes(got), format_bytes(len1)),
                                             fmt::format("{}/s", format_bytes(file_speed)), report.file_percent});
}

}  // namespace launcher
