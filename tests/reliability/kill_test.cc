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

struct Scale {
  std::size_t small_files = 0;
  std::size_t large_files = 0;
  std::size_t large_size = 0;
};

struct Releases {
  Tree old_release;
  Tree new_release;
};

// Two releases of one game: many small files (changed, unchanged, new, and
// some the new release drops) and a few large ones, every large one changed;
// names with blanks and Cyrillic letters, an empty file.
Releases make_releases(uint64_t seed, const Scale& scale) {
  std::mt19937_64 rng(seed);
  Releases releases;
  const auto small_size = [&] { return static_cast<std::size_t>(rng() % (24 * 1024)); };
  for (std::size_t i = 0; i < scale.small_files; ++i) {
    const std::string folder = i % 97 == 0 ? std::string("data/Текстуры и звуки") : fmt::format("data/d{}", i % 23);
    const std::string path = folder + "/" + (i % 11 == 0 ? fmt::format("файл {}.bin", i) : fmt::format("f{}.bin", i));
    const std::string old_content = i == 7 ? std::string() : random_bytes(rng, small_size(), i % 3 == 0);
    const uint64_t roll = rng() % 100;
    if (roll < 10) {
      releases.new_release[path] = random_bytes(rng, small_size());  // new in this release
      continue;
    }
    releases.old_release[path] = old_content;
    if (roll < 60) {
      releases.new_release[path] = random_bytes(rng, small_size(), i % 2 == 0);
    } else if (roll < 90) {
      releases.new_release[path] = old_content;
    }  // else: the new release no longer has it; the installed copy stays
  }
  for (std::size_t k = 0; k < scale.large_files; ++k) {
    // ".dat" files get a ".zst" form (compressible content), ".pak" do not.
    const bool packed = k % 2 == 1;
    const std::string path = fmt::format("big/part{}.{}", k, packed ? "dat" : "pak");
    releases.old_release[path] = random_bytes(rng, scale.large_size, packed);
    releases.new_release[path] = random_bytes(rng, scale.large_size + k * 4099, packed);
  }
  return releases;
}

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
  Run run_driver(const std::string& source, std::optional<milliseconds> kill_after) {
    const fs::path log = dir_.path() / "run.log";
    const auto started = Clock::now();
    ChildProcess driver({UPDATE_DRIVER, "--source", source, "--game", game().string(), "--key", key_.public_hex,
                         "--parallel", "4"},
                        log, dir_.path() / "run.err",
                        {{"APPDATA", appdata().string()}, {"LOCALAPPDATA", appdata().string()}});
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

  fs::path game() const { return dir_.path() / "game"; }
  fs::path appdata() const { return dir_.path() / "appdata"; }

  // The old installation, as the player had it before the update.
  void install_old_release() {
    std::error_code ignored;
    fs::remove_all(game(), ignored);
    write_tree(game(), releases_.old_release);
  }

  TempDir dir_;
  Releases releases_;
  KeyFiles key_;
};

TEST_F(KillTest, KilledUpdatesNeverInstallAWrongFileAndTheNextRunFinishes) {
  if (!NginxServer::available()) GTEST_SKIP() << "nginx is not installed at " << NginxServer::kBinary;
  const uint64_t seed = suite_seed();
  const uint64_t kills_wanted = env_number("RELIABILITY_KILLS", long_runs() ? 300 : 40);
  const Scale scale = long_runs() ? Scale{8000, 6, 48u << 20} : Scale{1500, 4, 16u << 20};
  std::mt19937_64 rng(seed ^ 0x6b696c6cULL);

  releases_ = make_releases(seed, scale);
  write_tree(dir_.path() / "release", releases_.new_release);
  key_ = make_key(dir_.path() / "key.pem");
  const fs::path source = dir_.path() / "source";
  publish_release(dir_.path(), dir_.path() / "release", source, "2.0", key_, {"big/*.dat", "data/d1*"});
  auto nginx = NginxServer::start(source, dir_.path() / "nginx");
  ASSERT_TRUE(nginx) << nginx.error();
  const Digests old_digests = digests_of(releases_.old_release);
  const Digests new_digests = digests_of(releases_.new_release);
  uint64_t new_bytes = 0;
  for (const auto& [path, content] : releases_.new_release) new_bytes += content.size();

  // Every run that ends must leave exactly the new release, no temporaries.
  std::size_t completed_runs = 0;
  const auto expect_complete = [&](const Run& run, std::string_view what) {
    EXPECT_EQ(run.exit_code, 0) << what << ": " << (run.lines.empty() ? "" : run.lines.back());
    const TreeReport report = inspect_tree(game(), old_digests, new_digests);
    EXPECT_TRUE(report.complete()) << what << ": " << report.describe();
    ++completed_runs;
  };

  // A full run from the old installation sets the span the kills fall in.
  install_old_release();
  const Run calibration = run_driver((*nginx)->base_url(), std::nullopt);
  expect_complete(calibration, "uninterrupted run");
  ASSERT_FALSE(HasFailure());
  // A quarter of the kills fall before the downloads (start-up, manifest,
  // local check), which take a small part of a run.
  const milliseconds horizon = std::max(milliseconds(300), calibration.elapsed * 6 / 5);
  const milliseconds early_horizon =
      std::max(milliseconds(50), time_of(calibration.lines, calibration.times, "LogLine\tПараллельные загрузки"));

  std::map<std::string, std::size_t> phases;
  std::size_t kills = 0, cycles = 0, local_runs = 0, installed_by_killed = 0, temporaries_left = 0;
  std::size_t temporaries_removed = 0, old_files_seen = 0;
  std::vector<fs::path> marked;
  install_old_release();
  while (kills < kills_wanted && !HasFailure()) {
    // Every third cycle reads the source folder directly instead of nginx.
    const bool local = cycles % 3 == 2;
    const std::string address = local ? source.string() : (*nginx)->base_url();
    const milliseconds span = rng() % 4 == 0 ? early_horizon : horizon;
    const milliseconds delay(std::uniform_int_distribution<int64_t>(0, span.count())(rng));
    const Run run = run_driver(address, delay);
    local_runs += local ? 1 : 0;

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
      install_old_release();
      marked.clear();
      ++cycles;
      continue;
    }
    ++kills;
    ++phases[phase_of(run.lines)];
    installed_by_killed += static_cast<std::size_t>(
        std::count_if(run.lines.begin(), run.lines.end(), [](const std::string& l) { return l.starts_with("FileFinished\t"); }));
    const TreeReport report = inspect_tree(game(), old_digests, new_digests);
    ASSERT_TRUE(report.sound()) << "after kill " << kills << " at " << delay.count() << " ms (" << phase_of(run.lines)
                                << "): " << report.describe();
    old_files_seen += report.old_files;
    for (const std::string& relative : report.temporaries) {
      const fs::path file = game() / relative;
      if (std::find(marked.begin(), marked.end(), file) != marked.end()) continue;  // an earlier kill's, still there
      ASSERT_TRUE(mark(file)) << relative;
      marked.push_back(file);
      ++temporaries_left;
    }
  }

  // The run after the last kill ends the update.
  const Run last = run_driver((*nginx)->base_url(), std::nullopt);
  for (const fs::path& file : marked) EXPECT_FALSE(is_marked(file)) << "survived the last run: " << file;
  expect_complete(last, "the run after the last kill");

  std::string moments;
  for (const char* phase : {"start-up", "manifest", "check", "download"}) {
    moments += fmt::format(" {} {},", phase, phases[phase]);
  }
  if (!moments.empty()) moments.pop_back();
  figures("kills: seed {}, {} SIGKILLs survived over {} update cycles ({} files, {:.1f} MB each; "
          "{} runs read the source folder, the rest nginx); an uninterrupted run took {} ms, its downloads began at "
          "{} ms; kills fell in 0..{} ms (a quarter in 0..{} ms)",
          seed, kills, cycles, releases_.new_release.size(), static_cast<double>(new_bytes) / 1e6, local_runs,
          calibration.elapsed.count(), early_horizon.count(), horizon.count(), early_horizon.count());
  figures("kills: moments hit:{}; files installed by killed runs {}; old files still in place after kills {}; "
          "temporaries left by kills {}, removed by the next runs {}; wrong files 0; completed runs {}, "
          "each checked file by file",
          moments, installed_by_killed, old_files_seen, temporaries_left, temporaries_removed, completed_runs);
}

}  // namespace
}  // namespace launcher::testing
