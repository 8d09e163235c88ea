/*
 * Checks how a download run's progress becomes messages for the interface. report_progress sends a
 * run-wide Progress, then a FileLabels line, then a per-file FileProgress row, and it stores the
 * percentages back in the DownloadProgress it was given. The file percent compares the bytes got
 * against the announced length. The total percent compares only the run's done bytes against its
 * total, and both percents are capped at 100. The file also covers the byte counters an attempt
 * adds to and takes back, and the saturating speed helper bytes_per_second.
 */
#include "patch/download_progress.h"

#include <limits>

#include <gtest/gtest.h>

#include "download_fixture.h"

namespace launcher {
namespace {

// The three messages of one report, in the order they are sent.
struct Sent {
  GuiEvent::Progress progress;
  GuiEvent::FileLabels labels;
  GuiEvent::FileProgress file;
};

class ReportTest : public ::testing::Test {
 protected:
  // Sends one report and returns its three messages.
  Sent report(DownloadProgress& progress, uint64_t got, uint64_t length, uint64_t speed) {
    // A fresh channel for each call, so the receiver holds only this report's messages.
    auto [tx, rx] = make_gui_event_channel();
    std::atomic<uint64_t> attempt{0};
    // The attempt counter is local, so a report here never depends on earlier attempts.
    const TransferContext context{progress, tx, entry_, cancel_, attempt};
    report_progress(context, got, length, speed);
    Sent sent;
    auto first = rx.try_receive();
    auto second = rx.try_receive();
    auto third = rx.try_receive();
    // Exactly three messages per report; a fourth one fails the test here.
    EXPECT_FALSE(rx.try_receive().has_value());
    // The reads rely on the order Progress, FileLabels, FileProgress.
    sent.progress = *first->get_if<GuiEvent::Progress>();
    sent.labels = *second->get_if<GuiEvent::FileLabels>();
    sent.file = *third->get_if<GuiEvent::FileProgress>();
    return sent;
  }

  FileEntry entry_ = testing::make_entry("data/a.pak");
  CancelFlag cancel_;
};

TEST_F(ReportTest, SendsProgressLabelsAndFileRowInOrder) {
  DownloadProgress progress(4096);
  progress.add_done_bytes(1024);
  // The file share is 1536 of 3072, which is 50%. The run share counts only the 1024 done bytes of
  // 4096, which is 25%, and leaves out this report's bytes.
  const Sent sent = report(progress, 1536, 3072, 2048);
  EXPECT_FLOAT_EQ(sent.progress.file_percent, 50.0F);
  EXPECT_FLOAT_EQ(sent.progress.total_percent, 25.0F);
  EXPECT_EQ(sent.labels.file_label, "data/a.pak");
  // The overall speed before the slash depends on elapsed time, so only the tail with the done and
  // total bytes is fixed.
  EXPECT_TRUE(sent.labels.transfer_text.ends_with("/s  1.00 KB / 4.00 KB")) << sent.labels.transfer_text;
  EXPECT_EQ(sent.labels.extra_text, "");
  EXPECT_EQ(sent.file.path, "data/a.pak");
  EXPECT_EQ(sent.file.downloaded_text, "1.50 KB / 3.00 KB");
  EXPECT_EQ(sent.file.speed_text, "2.00 KB/s");
  EXPECT_FLOAT_EQ(sent.file.percent, 50.0F);
  EXPECT_FLOAT_EQ(progress.file_percent(), 50.0F);
  EXPECT_FLOAT_EQ(progress.total_percent(), 25.0F);
}

TEST_F(ReportTest, PercentagesAtTheEdges) {
  struct Case {
    const char* name;
    uint64_t total, done, got, length;
    float file_percent, total_percent;
    const char* downloaded;
  };
  // An empty file shows 0% and its length as 1 B. 20 of 10 bytes is capped at 100%. A run total of
  // 0 counts as complete. 30 done of 10 caps the run at 100%, while the file still shows 1 of 2,
  // which is 50%.
  const std::vector<Case> cases = {
      {"empty file", 10, 0, 0, 0, 0.0F, 0.0F, "0 B / 1 B"},
      {"more than announced", 10, 5, 20, 10, 100.0F, 50.0F, "20 B / 10 B"},
      {"nothing to fetch in the run", 0, 0, 1, 1, 100.0F, 100.0F, "1 B / 1 B"},
      {"run total exceeded", 10, 30, 1, 2, 50.0F, 100.0F, "1 B / 2 B"},
  };
  for (const Case& c : cases) {
    DownloadProgress progress(c.total);
    progress.add_done_bytes(c.done);
    const Sent sent = report(progress, c.got, c.length, 0);
    EXPECT_FLOAT_EQ(sent.file.percent, c.file_percent) << c.name;
    EXPECT_FLOAT_EQ(sent.progress.file_percent, c.file_percent) << c.name;
    EXPECT_FLOAT_EQ(sent.progress.total_percent, c.total_percent) << c.name;
    EXPECT_EQ(sent.file.downloaded_text, c.downloaded) << c.name;
    EXPECT_EQ(sent.file.speed_text, "0 B/s") << c.name;
  }
}

TEST_F(ReportTest, NoElapsedTimeGivesZeroOverallSpeed) {
  // A run that starts later than the report has no positive elapsed time.
  DownloadProgress progress(100, DownloadProgress::Clock::now() + std::chrono::hours(1));
  progress.add_done_bytes(50);
  // Half the run is done, yet the speed is 0 B/s because the elapsed time is negative.
  EXPECT_EQ(report(progress, 0, 1, 0).labels.transfer_text, "0 B/s  50 B / 100 B");
}

TEST(DownloadProgressTest, AttemptBytesAndTakingThemBack) {
  DownloadProgress progress(1000);
  std::atomic<uint64_t> attempt{0};
  // add_progress_bytes raises both the attempt's counter and the run's done bytes.
  add_progress_bytes(progress, attempt, 300);
  add_progress_bytes(progress, attempt, 200);
  EXPECT_EQ(attempt.load(), 500U);
  EXPECT_EQ(progress.done_bytes(), 500U);

  subtract_done_bytes(progress, 0);
  EXPECT_EQ(progress.done_bytes(), 500U);
  // Taking back an attempt's bytes lowers only the run's count; the attempt counter keeps its 500.
  subtract_done_bytes(progress, attempt.load());
  EXPECT_EQ(progress.done_bytes(), 0U);
  EXPECT_EQ(attempt.load(), 500U);

  progress.add_done_bytes(10);
  // Taking 11 from 10 clamps at zero rather than wrapping.
  subtract_done_bytes(progress, 11);
  EXPECT_EQ(progress.done_bytes(), 0U) << "never wraps below zero";
}

TEST(DownloadProgressTest, BytesPerSecond) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  struct Case {
    double bytes, seconds;
    uint64_t expected;
  };
  // 1000 bytes in half a second gives 2000/s. Zero or negative seconds, non-positive bytes and NaN
  // give 0. 1e30 bytes per second, or per nanosecond, saturates at the largest uint64.
  const std::vector<Case> cases = {
      {1000, 0.5, 2000}, {1000, 0, 0}, {1000, -1, 0}, {-5, 1, 0}, {0, 1, 0},
      {std::numeric_limits<double>::quiet_NaN(), 1, 0}, {1e30, 1, max}, {1e30, 1e-9, max},
  };
  for (const Case& c : cases) EXPECT_EQ(bytes_per_second(c.bytes, c.seconds), c.expected) << c.bytes << "/" << c.seconds;
}

}  // namespace
}  // namespace launcher
