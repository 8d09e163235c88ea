/*
 * Tests panic reporting. report_panic logs "ПАНИКА ПОТОКА: " and the description as an ERROR
 * record, and replaces panic.txt in the current directory. write_failure_file replaces a named
 * failure file the same way. Each fixture test runs in a fresh temporary directory made current,
 * with the logger captured. Cases cover last write wins, never writing through a link, no leftover
 * temporaries, an unwritable target, reports from failed tasks, whole-file replacement under
 * concurrent reports, and exceptions escaping a plain thread, which must be reported and then
 * abort.
 */
#include "core/panic.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/log_capture.h"
#include "core/runtime.h"
#include "core/scoped_current_dir.h"
#include "core/startup.h"
#include "support/temp_dir.h"

namespace launcher {
namespace {

using testing::read_file;

class PanicTest : public ::testing::Test {
 protected:
  // Members are built in order: the directory exists before it becomes current, and the current
  // directory is restored before the directory is removed.
  testing::TempDir dir_;
  testing::ScopedCurrentDir cwd_{dir_.path()};
  testing::LogCapture log_;
};

TEST_F(PanicTest, LogsTheDescriptionAndReplacesPanicFile) {
  // The first description spans two lines. Both reports are logged in full, but the file keeps
  // only the later one.
  report_panic("panicked at a.cc:1:2:\nпервая, длинная причина");
  report_panic("panicked at b.cc:3:4");

  EXPECT_EQ(read_file(dir_.path() / "panic.txt"), "panicked at b.cc:3:4");
  const std::string err = log_.err();
  EXPECT_NE(err.find("[ERROR] ПАНИКА ПОТОКА: panicked at a.cc:1:2:\nпервая, длинная причина\n"), std::string::npos)
      << err;
  EXPECT_NE(err.find("[ERROR] ПАНИКА ПОТОКА: panicked at b.cc:3:4\n"), std::string::npos) << err;
  EXPECT_EQ(log_.out(), "");
}

// A link planted under the name of a failure file is replaced by the file
// itself: what it points to stays as it was, and a missing target is not
// created.
TEST_F(PanicTest, FailureFilesAreNeverWrittenThroughALink) {
  struct Case {
    std::string_view name;
    std::function<void()> write;
    std::string text;
  };
  const std::vector<Case> cases = {
      {kPanicFileName, [] { report_panic("panicked at a.cc:1:2"); }, "panicked at a.cc:1:2"},
      {kFatalErrorFileName, [] { write_failure_file(kFatalErrorFileName, "No such file or directory"); },
       "No such file or directory"},
  };
  // The link targets are an existing file that must stay "precious" and a path that does not exist
  // and must not be created.
  const auto victim = dir_.write("elsewhere/victim.txt", "precious");
  for (const Case& c : cases) {
    for (const auto& link_target : {victim, dir_.path() / "elsewhere" / "absent.txt"}) {
      SCOPED_TRACE(fmt::format("{} -> {}", c.name, link_target.string()));
      const std::filesystem::path file(std::string(c.name));
      // Removes the regular file left by the previous pass, so a link can be planted under that
      // name.
      std::filesystem::remove(file);
      std::filesystem::create_symlink(link_target, file);
      c.write();
      EXPECT_FALSE(std::filesystem::is_symlink(file));
      EXPECT_EQ(read_file(dir_.path() / file), c.text);
      EXPECT_EQ(read_file(victim), "precious");
      EXPECT_FALSE(std::filesystem::exists(dir_.path() / "elsewhere" / "absent.txt"));
      // A regular file of the name is replaced whole.
      c.write();
      EXPECT_EQ(read_file(dir_.path() / file), c.text);
    }
  }
  std::vector<std::string> names;
  for (const auto& item : std::filesystem::directory_iterator(dir_.path())) names.push_back(item.path().filename());
  std::sort(names.begin(), names.end());
  // Only these three entries may remain in the directory, so each write leaves no temporary beside
  // its target.
  EXPECT_EQ(names, (std::vector<std::string>{"elsewhere", "fatal_error.txt", "panic.txt"})) << "no temporary left";
}

TEST_F(PanicTest, UnwritablePanicFileIsIgnored) {
  // A directory under the name makes the file unwritable; the report must still be logged, and the
  // call must return normally.
  std::filesystem::create_directory(dir_.path() / "panic.txt");
  report_panic("panicked at a.cc:1:2");
  EXPECT_NE(log_.err().find("ПАНИКА ПОТОКА: panicked at a.cc:1:2"), std::string::npos);
}

TEST_F(PanicTest, FailingTaskIsReportedWithItsLocationAndMessage) {
  install_panic_hook();
  const auto where = std::source_location::current();
  // The location passed to spawn becomes the "panicked at file:line:column" part, followed by the
  // exception's message after a newline.
  auto task = spawn([]() -> int { throw std::logic_error("нарушен инвариант"); }, where);
  EXPECT_FALSE(task.join().has_value());
  // Clears the hook installed above, so later tests run without it.
  set_panic_hook(nullptr);

  const std::string expected =
      fmt::format("panicked at {}:{}:{}:\nнарушен инвариант", where.file_name(), where.line(), where.column());
  EXPECT_EQ(read_file(dir_.path() / "panic.txt"), expected);
  EXPECT_NE(log_.err().find("ПАНИКА ПОТОКА: " + expected + "\n"), std::string::npos);
}

TEST_F(PanicTest, ConcurrentReportsEachReplaceTheFileWhole) {
  std::vector<std::string> descriptions;
  // Description i holds i × 5000 copies of a distinct letter from 'a' to 'h', so a mixed or torn
  // write would match none of them.
  for (int i = 0; i < 8; ++i) descriptions.push_back(fmt::format("panicked at t{}.cc:1:1:\n{}", i, std::string(i * 5000, 'a' + i)));
  std::vector<std::thread> threads;
  for (const auto& description : descriptions) {
    threads.emplace_back([&description] {
      for (int k = 0; k < 20; ++k) report_panic(description);
    });
  }
  for (auto& thread : threads) thread.join();
  const std::set<std::string> allowed(descriptions.begin(), descriptions.end());
  // The file must equal exactly one of the descriptions after all 160 reports.
  EXPECT_TRUE(allowed.contains(read_file(dir_.path() / "panic.txt")));
}

TEST(PanicDeathTest, UncaughtExceptionOutsideTasksIsReportedThenAborts) {
  testing::TempDir dir;
  // The block runs in a child process that moves into dir and logs to the real stderr, which the
  // regex is matched against. The child must write panic.txt into dir before it aborts, and the
  // parent reads it afterwards.
  EXPECT_EXIT(
      {
        std::filesystem::current_path(dir.path());
        log::redirect_for_testing(stdout, stderr);
        install_panic_hook();
        std::thread([] { throw std::runtime_error("сбой вне задачи"); }).join();
      },
      ::testing::KilledBySignal(SIGABRT), "ПАНИКА ПОТОКА: panicked at .*uncaught exception: сбой вне задачи");
  const std::string text = read_file(dir.path() / "panic.txt");
  EXPECT_TRUE(text.starts_with("panicked at ")) << text;
  EXPECT_TRUE(text.ends_with(":\nuncaught exception: сбой вне задачи")) << text;
}

TEST(PanicDeathTest, NoDefaultTerminateReport) {
  testing::TempDir dir;
  // The default handler would add "terminate called after throwing ...".
  EXPECT_EXIT(
      {
        std::filesystem::current_path(dir.path());
        log::redirect_for_testing(stdout, stderr);
        install_panic_hook();
        std::fputs("start\n", stderr);
        std::thread([] { throw 42; }).join();
      },
      ::testing::KilledBySignal(SIGABRT), "^start\n[0-9:]+ \\[ERROR\\] ПАНИКА ПОТОКА: panicked at [^\n]*:\nuncaught exception\n$");
}

}  // namespace
}  // namespace launcher
