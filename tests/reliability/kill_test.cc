// The real update job (controller and patch engine, in the driver program)
// killed with SIGKILL at random moments of a large update and started
// again: after every kill each file under its final name is the old
// version or the new one, the temporaries a kill leaves are gone once the
// next run is past its clean-up, and every run that ends installs exactly
// the new release.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "reliability_fixture.h"
#include "support/nginx_server.h"

namespace launcher::testing {
namespace {

using std::chrono::milliseconds;

// The moment of a run the kill hit, read off the events it printed.
std::string phase_of(const std::vector<std::string>& lines) {
  const auto has = [&](std::string_view prefix) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  };
  if (!has("Progress\t")) return "start-up";
  if (!has("LogLine\tМанифест: v")) return "manifest";
  if (!has("LogLine\tПараллельные загрузки")) return "check";
  return "download";
}

// The event lines a driver printed, without their time stamps; the times
// go to `times` when given.
std::vector<std::string> lines_of(const fs::path& path, std::vector<int64_t>* times = nullptr) {
  std::vector<std::string> lines;
  const std::string text = read_file(path);
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) break;  // a line cut by the kill
    const std::size_t tab = text.find('\t', start);
    if (tab < end) {
      if (times) times->push_back(std::stoll(text.substr(start, tab - start)));
      lines.push_back(text.substr(tab + 1, end - tab - 1));
    }
    start = end + 1;
  }
  return lines;
}

// When the run first printed a line beginning with `prefix`; its end when never.
milliseconds time_of(const std::vector<std::string>& lines, const std::vector<int64_t>& times,
                     std::string_view prefix) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].starts_with(prefix)) return milliseconds(times[i]);
  }
  return milliseconds(times.empty() ? 0 : times.back());
}

// A temporary marked after a kill carries this modification time, which no
// file the launcher writes can have.
constexpr time_t kMarkTime = 978307200;  // 2001-01-01

bool mark(const fs::path& file) {
  const timespec times[2] = {{kMarkTime, 0}, {kMarkTime, 0}};
  return ::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

bool is_marked(const fs::path& file) {
  struct stat info {};
  return ::lstat(file.c_str(), &info) == 0 && info.st_mtim.tv_sec == kMarkTime;
}

class KillTest : public ::testing::Test {
 protected:
  struct Run {
    bool killed = false;
    int exit_code = -1;
    milliseconds elapsed{0};
    std::vector<std::string> lines;
    std::vector<int64_t> times;
  };

  // Starts the driver on `source`; kills it after `kill_after` unless it
  // ended before.
  Run run_driver(const ReleasePair& pair, const std::string& source, std::optional<milliseconds> kill_after,
                 bool full_check = false) {
    const fs::path log = dir_.path() / "run.log";
    const fs::path appdata = dir_.path() / "appdata";
    const auto started = Clock::now();
    std::vector<std::string> args = {UPDATE_DRIVER,         "--source", source,      "--game", pair.game().string(),
                                     "--key",               pair.key().public_hex,   "--parallel", "4"};
    if (full_check) args.emplace_back("--full");
    ChildProcess driver(args, log, dir_.path() / "run.err",
                        {{"APPDATA", appdata.string()}, {"LOCALAPPDATA", appdata.string()}});
    Run run;
    const auto ended = driver.wait_for(kill_after.value_or(milliseconds(600'000)));
    if (ended) {
      run.exit_code = *ended;
    } else {
      driver.kill_hard();
      run.killed = true;
      EXPECT_TRUE(kill_after) << "the driver did not end within 10 minutes";
    }
    run.elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
    run.lines = lines_of(log, &run.times);
    return run;
  }

  TempDir dir_;
};

TEST_F(KillTest, KilledUpdatesNeverInstallAWrongFileAndTheNextRunFinishes) {
  if (!NginxServer::available()) GTEST_SKIP() << "nginx is not installed at " << NginxServer::kBinary;
  const uint64_t seed = suite_seed();
  const uint64_t kills_wanted = env_number("RELIABILITY_KILLS", long_runs() ? 300 : 100);
  const Scale scale = long_runs() ? Scale{8000, 6, 48u << 20} : Scale{1500, 4, 16u << 20};
  std::mt19937_64 rng(seed ^ 0x6b696c6cULL);

  const ReleasePair pair(dir_.path(), seed, scale);
  const fs::path source = pair.source();
  auto nginx = NginxServer::start(source, dir_.path() / "nginx");
  ASSERT_TRUE(nginx) << nginx.error();

  // Every run that ends must leave exactly the new release, no temporaries.
  std::size_t completed_runs = 0;
  const auto expect_complete = [&](const Run& run, std::string_view what) {
    EXPECT_EQ(run.exit_code, 0) << what << ": " << (run.lines.empty() ? "" : run.lines.back());
    const TreeReport report = pair.inspect();
    EXPECT_TRUE(report.complete()) << what << ": " << report.describe();
    ++completed_runs;
  };

  // A full run from the old installation sets the span the kills fall in.
  const Run calibration = run_driver(pair, (*nginx)->base_url(), std::nullopt);
  expect_complete(calibration, "uninterrupted run");
  ASSERT_FALSE(HasFailure());
  // A quarter of the kills fall before the downloads (start-up, manifest,
  // local check), which take a small part of a run.
  const milliseconds horizon = std::max(milliseconds(300), calibration.elapsed * 6 / 5);
  const milliseconds early_horizon =
      std::max(milliseconds(50), time_of(calibration.lines, calibration.times, "LogLine\tПараллельные загрузки"));

  std::map<std::string, std::size_t> phases;
  std::size_t kills = 0, cycles = 0, local_runs = 0, full_runs = 0, installed_by_killed = 0, temporaries_left = 0;
  std::size_t temporaries_removed = 0, old_files_seen = 0;
  std::vector<fs::path> marked;
  pair.install_old();
  while (kills < kills_wanted && !HasFailure()) {
    // Every third cycle reads the source folder directly instead of nginx;
    // every fourth checks every file in full instead of trusting the cache.
    const bool local = cycles % 3 == 2;
    const bool full_check = cycles % 4 == 3;
    const std::string address = local ? source.string() : (*nginx)->base_url();
    const milliseconds span = rng() % 4 == 0 ? early_horizon : horizon;
    const milliseconds delay(std::uniform_int_distribution<int64_t>(0, span.count())(rng));
    const Run run = run_driver(pair, address, delay, full_check);
    local_runs += local ? 1 : 0;
    full_runs += full_check ? 1 : 0;

    // Once the run got past its clean-up, nothing a kill left may remain.
    if (phase_of(run.lines) != "start-up") {
      for (const fs::path& file : marked) {
        EXPECT_FALSE(is_marked(file)) << "a temporary left by a kill survived the next run: " << file;
      }
      marked.clear();
    }
    for (const std::string& line : run.lines) {
      constexpr std::string_view kRemoved = "LogLine\tУдалены старые временные файлы: ";
      if (line.starts_with(kRemoved)) temporaries_removed += std::stoul(line.substr(kRemoved.size()));
    }

    if (!run.killed) {
      expect_complete(run, fmt::format("run after {} kills", kills));
      pair.install_old();
      marked.clear();
      ++cycles;
      continue;
    }
    ++kills;
    ++phases[phase_of(run.lines)];
    installed_by_killed += static_cast<std::size_t>(
        std::count_if(run.lines.begin(), run.lines.end(), [](const std::string& l) { return l.starts_with("FileFinished\t"); }));
    const TreeReport report = pair.inspect();
    ASSERT_TRUE(report.sound()) << "after kill " << kills << " at " << delay.count() << " ms (" << phase_of(run.lines)
                                << "): " << report.describe();
    old_files_seen += report.old.size();
    for (const std::string& relative : report.temporaries) {
      const fs::path file = pair.game() / relative;
      if (std::find(marked.begin(), marked.end(), file) != marked.end()) continue;  // an earlier kill's, still there
      ASSERT_TRUE(mark(file)) << relative;
      marked.push_back(file);
      ++temporaries_left;
    }
  }

  // The run after the last kill ends the update.
  const Run last = run_driver(pair, (*nginx)->base_url(), std::nullopt);
  for (const fs::path& file : marked) EXPECT_FALSE(is_marked(file)) << "survived the last run: " << file;
  expect_complete(last, "the run after the last kill");

  std::string moments;
  for (const char* phase : {"start-up", "manifest", "check", "download"}) {
    moments += fmt::format(" {} {},", phase, phases[phase]);
  }
  if (!moments.empty()) moments.pop_back();
  figures("kills: seed {}, {} SIGKILLs survived over {} update cycles ({} files, {:.1f} MB each; "
          "{} runs read the source folder, the rest nginx; {} ran the full check); an uninterrupted run took {} ms, its "
          "downloads began at {} ms; kills fell in 0..{} ms (a quarter in 0..{} ms)",
          seed, kills, cycles, pair.releases().new_release.size(), static_cast<double>(pair.new_bytes()) / 1e6, local_runs,
          full_runs,
          calibration.elapsed.count(), early_horizon.count(), horizon.count(), early_horizon.count());
  figures("kills: moments hit:{}; files installed by killed runs {}; old files still in place after kills {}; "
          "temporaries left by kills {}, each gone once the next run was past its clean-up (its journal counted {}, "
          "the rest went in clean-ups that the next kill cut short); wrong files 0; completed runs {}, each checked "
          "file by file",
          moments, installed_by_killed, old_files_seen, temporaries_left, temporaries_removed, completed_runs);
}

}  // namespace
}  // namespace launcher::testing
