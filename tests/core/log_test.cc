/*
 * Tests the console logger in two layers. format_record is checked as a pure function of level,
 * target, message, time and thread number. The live log calls are checked through LogCapture,
 * which swaps the logger's streams for temporary files, and each captured line is read back with
 * parse_log_line. Errors are expected on the error stream and every other level on the output
 * stream. A threaded test checks that concurrent records stay whole lines and that each thread
 * keeps one distinct number.
 */
#include "core/log.h"

#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/log_capture.h"
#include "core/log_line.h"

namespace launcher {
namespace {

using namespace std::chrono;

// getline drops each '\n', so "a\nb\n" gives two lines and an empty capture gives none.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Builds a UTC instant from a calendar day and a time of day, with milliseconds defaulting to
// zero; at(2024y / March / 5, 7h, 8min, 9s) is 07:08:09.000 on that day.
sys_time<milliseconds> at(year_month_day day, hours h, minutes m, seconds s, milliseconds ms = {}) {
  return sys_days(day) + h + m + s + ms;
}

TEST(LogFormat, LinesFollowTheConsoleFormat) {
  const auto day = 2024y / March / 5;
  struct Case {
    log::Level level;
    system_clock::time_point time;
    std::string expected;
  };
  // The 999ms case shows that milliseconds are cut off, not rounded up to the next second. Only
  // the DEBUG case expects the thread number and the "Launcher::gui" target name.
  const std::vector<Case> cases = {
      {log::Level::Info, at(day, 7h, 8min, 9s), "07:08:09 [INFO] сообщение\n"},
      {log::Level::Warn, at(day, 0h, 0min, 0s), "00:00:00 [WARN] сообщение\n"},
      {log::Level::Error, at(day, 23h, 59min, 59s, 999ms), "23:59:59 [ERROR] сообщение\n"},
      {log::Level::Debug, at(day, 12h, 30min, 5s), "12:30:05 [DEBUG] (7) Launcher::gui: сообщение\n"},
      // Before 1970 the time of day still counts from that day's midnight.
      {log::Level::Info, at(1969y / December / 31, 22h, 1min, 2s), "22:01:02 [INFO] сообщение\n"},
  };
  for (const auto& c : cases) {
    // The thread number 7 is passed in, so the expected text does not depend on which thread runs
    // the test.
    EXPECT_EQ(log::format_record(c.level, log::kGui, "сообщение", c.time, 7), c.expected);
  }
}

TEST(LogFormat, OnlyDebugLinesNameThreadAndTarget) {
  const auto time = at(2024y / March / 5, 1h, 2min, 3s);
  // Target and thread number are the same in both calls, so only the level decides whether "(2)
  // Launcher::self_updater: " appears.
  EXPECT_EQ(log::format_record(log::Level::Info, log::kSelfUpdater, "x", time, 2), "01:02:03 [INFO] x\n");
  EXPECT_EQ(log::format_record(log::Level::Debug, log::kSelfUpdater, "x", time, 2),
            "01:02:03 [DEBUG] (2) Launcher::self_updater: x\n");
}

TEST(Log, ErrorsGoToStandardErrorTheRestToStandardOutput) {
  testing::LogCapture capture;
  log::error(log::kLauncher, "ошибка {}", 1);
  log::warn(log::kLauncher, "предупреждение");
  log::info(log::kLauncher, "сведение");
  log::debug(log::kDesktopShortcut, "отладка {}", "x");

  // Only the ERROR record may reach the error capture, so exactly one line is allowed there.
  const auto err = lines_of(capture.err());
  ASSERT_EQ(err.size(), 1u);
  const auto error = testing::parse_log_line(err[0]);
  ASSERT_TRUE(error) << err[0];
  EXPECT_EQ(error->level, "ERROR");
  EXPECT_EQ(error->message, "ошибка 1");

  const auto out = lines_of(capture.out());
  ASSERT_EQ(out.size(), 3u);
  struct Expected {
    const char* level;
    const char* target;
    const char* message;
  };
  // Rows follow the order of the calls above. Non-debug lines parse with an empty target, so WARN
  // and INFO expect "".
  const Expected expected[] = {
      {"WARN", "", "предупреждение"}, {"INFO", "", "сведение"}, {"DEBUG", "Launcher::desktop_shortcut", "отладка x"}};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto line = testing::parse_log_line(out[i]);
    ASSERT_TRUE(line) << out[i];
    EXPECT_EQ(line->level, expected[i].level);
    EXPECT_EQ(line->target, expected[i].target);
    EXPECT_EQ(line->message, expected[i].message);
  }
}

TEST(Log, SecondInstallKeepsTheLoggerAsItIs) {
  testing::LogCapture capture;
  // A second install inside an active capture must leave the redirected streams in place; the INFO
  // line below still has to reach the captured output.
  log::install();
  log::info(log::kLauncher, "после второй установки");
  EXPECT_NE(capture.out().find("[INFO] после второй установки\n"), std::string::npos);
}

TEST(Log, RecordsFromManyThreadsStayWholeLines) {
  testing::LogCapture capture;
  constexpr int kThreads = 8;
  constexpr int kRecords = 200;
  // A 300-character payload makes each line long, so a torn or interleaved write would fail to
  // parse or would shorten the payload.
  const std::string payload(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRecords; ++i) log::debug(log::kLauncher, "{} {} {}", t, i, payload);
    });
  }
  for (auto& thread : threads) thread.join();

  const auto lines = lines_of(capture.out());
  // 8 threads × 200 records = 1600 lines; a split or merged record would change this count.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kRecords));
  std::map<int, std::set<std::string>> numbers_by_thread;
  std::map<int, int> next_record;
  for (const auto& line : lines) {
    const auto parsed = testing::parse_log_line(line);
    ASSERT_TRUE(parsed && parsed->level == "DEBUG" && parsed->target == "Launcher") << line;
    std::istringstream fields(parsed->message);
    int t = -1;
    int record = -1;
    std::string rest;
    // The message "t i xxx…" is read back as the writer index, the record index and the payload
    // word.
    fields >> t >> record >> rest;
    ASSERT_EQ(rest, payload) << line;
    // Gathers every thread number printed for writer t, checked below to be a single value.
    numbers_by_thread[t].insert(parsed->thread);
    // Each thread's records appear in the order it wrote them.
    EXPECT_EQ(record, next_record[t]++);
  }
  // A thread keeps one number, and no two threads share one.
  std::set<std::string> all_numbers;
  for (const auto& [t, numbers] : numbers_by_thread) {
    ASSERT_EQ(numbers.size(), 1u);
    all_numbers.insert(*numbers.begin());
  }
  EXPECT_EQ(all_numbers.size(), static_cast<std::size_t>(kThreads));
}

TEST(Log, ThreadNumberIsStablePerThread) {
  // The number must not change between calls on one thread and must differ on another thread.
  const unsigned mine = log::current_thread_number();
  EXPECT_EQ(log::current_thread_number(), mine);
  unsigned other = 0;
  std::thread([&] { other = log::current_thread_number(); }).join();
  EXPECT_NE(other, mine);
}

}  // namespace
}  // namespace launcher
