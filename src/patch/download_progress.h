// Byte accounting of one download run: the run's shared total (overall
// percentage and speed), the per-attempt counter a task takes back after a
// failed attempt, and the reports that feed the page's progress rows.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "core/messages.h"
#include "patch/context.h"
#include "patch/manifest.h"

namespace launcher {

// One per download run, shared by the queue and all of its tasks; one mutex
// guards every field and is held only for the arithmetic of one call.
class DownloadProgress {
 public:
  using Clock = std::chrono::steady_clock;

  explicit DownloadProgress(uint64_t total_bytes, Clock::time_point start = Clock::now())
      : start_(start), total_bytes_(total_bytes) {}
  DownloadProgress(const DownloadProgress&) = delete;
  DownloadProgress& operator=(const DownloadProgress&) = delete;

  void add_done_bytes(uint64_t n);
  // Lowers the total by `n`, stopping at 0.
  void subtract_done_bytes(uint64_t n);

  // What one report needs, computed under the lock; the percentages are stored.
  struct Report {
    float file_percent = 0;
    float total_percent = 0;
    uint64_t overall_speed = 0;
    uint64_t done_bytes = 0;
    uint64_t total_bytes = 0;
  };
  Report record_report(uint64_t got, uint64_t length, Clock::time_point now = Clock::now());

  [[nodiscard]] Clock::time_point start() const { return start_; }
  [[nodiscard]] uint64_t total_bytes() const { return total_bytes_; }
  [[nodiscard]] uint64_t done_bytes() const;
  [[nodiscard]] float file_percent() const;
  [[nodiscard]] float total_percent() const;

 private:
  const Clock::time_point start_;
  const uint64_t total_bytes_;
  mutable std::mutex mutex_;
  uint64_t done_bytes_ = 0;
  float file_percent_ = 0;
  float total_percent_ = 0;
};

// The references one attempt of a one-file task lends to the transfer
// routines; owns nothing.
struct TransferContext {
  DownloadProgress& progress;
  const GuiEventSender& events;
  const FileEntry& entry;
  const CancelFlag& cancel;
  // Bytes counted during the current attempt; the task zeroes it per attempt.
  std::atomic<uint64_t>& attempt_bytes;
};

// Adds `n` to the attempt counter, then to the run's total.
void add_progress_bytes(DownloadProgress& progress, std::atomic<uint64_t>& attempt_bytes, uint64_t n);
// Takes back `n` bytes from the run's total (never below 0); 0 takes no lock.
void subtract_done_bytes(DownloadProgress& progress, uint64_t n);
// Sends Progress, FileLabels and FileProgress for the file: `got` bytes on
// disk of `length`, the file's own rate `file_speed` in bytes per second.
void report_progress(const TransferContext& context, uint64_t got, uint64_t length, uint64_t file_speed);

// Bytes divided by seconds as an unsigned rate: 0 when the time is not
// positive or the result is negative or not a number, saturating above.
[[nodiscard]] uint64_t bytes_per_second(double bytes, double seconds);

}  // namespace launcher
