// A mirror that drops connections, stalls, sends wrong bytes, ignores Range
// or fakes 206: the real update job (through a controller task) either
// completes through its retries or ends with the error for the fault; it never
// installs a wrong file and never reports success over one.
#include <atomic>
#include <mutex>
#include <random>
#include <set>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "reliability_fixture.h"
#include "support/test_server.h"
#include "update/update_fixture.h"

namespace launcher::testing {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Faults injected by a plan, by kind, for the figures.
class FaultCounter {
 public:
  void count(const std::string& kind) {
    std::lock_guard lock(mutex_);
    ++counts_[kind];
  }
  [[nodiscard]] std::string summary() const {
    std::lock_guard lock(mutex_);
    std::string text;
    uint64_t total = 0;
    for (const auto& [kind, n] : counts_) {
      text += fmt::format(", {} {}", kind, n);
      total += n;
    }
    return fmt::format("{} faults injected{}", total, text);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, uint64_t> counts_;
};

bool is_game_file(const std::string& path) {
  return path.starts_with("/game/") && path != "/game/manifest.json" && path != "/game/manifest.sig";
}

// One fault switch set, the others off.
template <class T>
Fault with(T Fault::*member, T value) {
  Fault fault;
  fault.*member = std::move(value);
  return fault;
}
Fault dropped_at(std::size_t n) { return with(&Fault::drop_after, std::optional<std::size_t>(n)); }
Fault corrupted_at(std::size_t at) { return with(&Fault::corrupt_at, std::optional<std::size_t>(at)); }
Fault answered(int status) { return with(&Fault::status, std::optional<int>(status)); }
Fault body_of(std::string text) { return with(&Fault::body_override, std::optional<std::string>(std::move(text))); }
Fault stalled_at(std::size_t n, milliseconds pause) {
  Fault fault = with(&Fault::stall_after, std::optional<std::size_t>(n));
  fault.stall_for = pause;
  return fault;
}

class HostileMirrorTest : public ::testing::Test {
 protected:
  HostileMirrorTest() : per_user_(dir_.path() / "appdata"), pair_(dir_.path(), suite_seed(), Scale{150, 3, 3u << 20}) {
    server_.serve_folder(pair_.source());
  }

  // A job against the test server; a request taking longer than 3 s fails.
  UpdateSetup setup() const {
    UpdateSetup setup = pair_.setup(server_.base_url());
    setup.read_timeout_sec = 3;
    return setup;
  }

  // The job must end in the new release, or in the summary error of the
  // files it gave up on with every file old or new: never a wrong file,
  // never a success over an incomplete tree.
  void expect_sound_end(const JobRun& run) {
    const TreeReport report = pair_.inspect();
    EXPECT_TRUE(report.sound()) << report.describe();
    if (run.completed()) {
      EXPECT_TRUE(report.complete()) << "PatchComplete over " << report.describe();
    } else {
      EXPECT_THAT(run.error(), StartsWith("Не удалось скачать ")) << report.describe();
      EXPECT_EQ(run.patch_completes(), 0U);
    }
  }

  TempDir dir_;
  PerUserFolder per_user_;
  ReleasePair pair_;
  TestServer server_;
};

TEST_F(HostileMirrorTest, RandomFaultsHealThroughRetriesAndNeverLeaveAWrongFile) {
  const uint64_t seed = suite_seed();
  const double probability = long_runs() ? 0.5 : 0.35;
  std::mutex rng_mutex;
  std::mt19937_64 rng(seed ^ 0x6d6972726f72ULL);
  FaultCounter counter;
  std::atomic<uint64_t> requests{0};
  server_.set_fault_plan([&](const RecordedRequest& request, std::size_t size) -> std::optional<Fault> {
    if (!is_game_file(request.path)) return std::nullopt;
    ++requests;
    std::lock_guard lock(rng_mutex);
    if (std::uniform_real_distribution<double>(0, 1)(rng) >= probability) return std::nullopt;
    const bool ranged = request.headers.contains("range");
    const std::size_t at = size == 0 ? 0 : static_cast<std::size_t>(rng() % size);
    Fault fault;
    switch (rng() % 9) {
      case 0:
        fault.drop_after = at;
        counter.count("dropped connections");
        break;
      case 1:
        // Longer than the 3 s stall limit (looked at once a second): the
        // client gives up, and the next attempt resumes.
        fault.stall_after = at;
        fault.stall_for = milliseconds(5000);
        counter.count("stalls");
        break;
      case 2:
        if (size == 0) return std::nullopt;
        fault.corrupt_at = at;
        counter.count("wrong bytes");
        break;
      case 3:
        fault.extra_bytes = 1 + rng() % 4096;
        counter.count("junk after the body");
        break;
      case 4:
        if (!ranged) return std::nullopt;
        fault.ignore_range = true;
        counter.count("Range ignored");
        break;
      case 5:
        fault.fake_partial = true;
        counter.count("false 206");
        break;
      case 6:
        fault.status = 503;
        counter.count("503 answers");
        break;
      case 7:
        fault.status = request.path.ends_with(".zst") ? 404 : 500;
        counter.count(request.path.ends_with(".zst") ? ".zst missing" : "500 answers");
        break;
      default:
        fault.chunk_size = 16 * 1024;
        fault.chunk_delay = milliseconds(2);
        counter.count("slow bodies");
        break;
    }
    return fault;
  });

  // Each round updates the old installation afresh until a job completes.
  const std::size_t rounds = long_runs() ? 30 : 3;
  std::size_t jobs = 0;
  for (std::size_t round = 0; round < rounds && !HasFailure(); ++round) {
    pair_.install_old();
    JobRun run;
    for (std::size_t attempt = 0; attempt < 6 && !run.completed() && !HasFailure(); ++attempt) {
      run = run_job(setup());
      ++jobs;
      expect_sound_end(run);
    }
    EXPECT_TRUE(run.completed()) << "round " << round << ": " << run.error();
  }
  figures("hostile mirror: seed {}, a fault on {:.0f} % of {} file requests: {}; {} rounds of the update "
          "({} files each) took {} jobs, each ending in the new release or the summary error; wrong files 0",
          seed, probability * 100, requests.load(), counter.summary(), rounds, pair_.releases().new_release.size(),
          jobs);
}

// Faults that heal after a few answers and faults that never do, on
// different files of one update.
TEST_F(HostileMirrorTest, FaultsThatNeverHealEndInTheSummaryErrorWithTheOldFilesInPlace) {
  // A fault of one answer from the size of the content and whether the
  // request asked for a range.
  using Answer = std::function<Fault(std::size_t size, bool ranged)>;
  const Answer cut_in_half = [](std::size_t size, bool) { return dropped_at(size / 2); };
  const Answer cut_early = [](std::size_t, bool) { return dropped_at(1000); };
  struct Plan {
    const char* path;
    // The faults of the first answers, in turn; the answers after them are good.
    std::vector<Answer> answers;
  };
  const std::vector<Plan> plans = {
      // A body cut short, then the resumed request answered whole from byte 0.
      {"/game/big/part0.pak",
       {cut_in_half, [](std::size_t, bool) { return with(&Fault::ignore_range, true); }}},
      // Cut short, then a false 206 that appends the whole body (wrong
      // bytes, caught by the decoder or the hash), then good answers.
      {"/game/big/part1.dat.zst", {cut_in_half, [](std::size_t, bool) { return with(&Fault::fake_partial, true); }}},
      // Three attempts cut short: a whole failed cycle, then a good one.
      {"/game/big/part2.pak", {cut_early, cut_early, cut_early}},
  };
  // Never healing, on changed small files (each must keep its old version):
  // four fetched in their plain form, two (under "data/d1") as their ".zst".
  struct Broken {
    std::string path;
    std::function<Fault(std::size_t size)> answer;
  };
  const std::vector<std::function<Fault(std::size_t)>> plain_faults = {
      [](std::size_t size) { return corrupted_at(size / 3); },
      [](std::size_t) { return dropped_at(1000); },
      // A body without end: cut at the file's size, never written past it.
      [](std::size_t) {
        Fault fault = with<std::size_t>(&Fault::extra_bytes, std::size_t(1) << 40);
        fault.chunk_size = 1 << 20;
        return fault;
      },
      [](std::size_t) { return body_of("<html>503</html>"); },
  };
  // 64 MB of zeros in a few kilobytes: unpacked only up to the file's size.
  const std::string bomb = zstd_compress(std::string(64u << 20, '\0'), 1);
  // The real ".zst", then skippable frames without end: they decode to
  // nothing, so only the form's own length stops them.
  Fault skippable_tail = with<std::size_t>(&Fault::extra_bytes, std::size_t(1) << 40);
  skippable_tail.extra_pattern = zstd_skippable_frame((1u << 20) - 8);
  skippable_tail.chunk_size = 1 << 20;
  skippable_tail.chunk_delay = milliseconds(20);
  const std::vector<std::function<Fault(std::size_t)>> packed_faults = {
      [&](std::size_t) { return body_of(bomb); },
      [&](std::size_t) { return skippable_tail; },
  };
  std::vector<Broken> broken;
  std::size_t packed_taken = 0;
  for (const auto& [path, content] : pair_.releases().new_release) {
    const auto old = pair_.releases().old_release.find(path);
    if (!path.starts_with("data/") || old == pair_.releases().old_release.end() || old->second == content ||
        content.size() < 4096 || path.find(' ') != std::string::npos) {
      continue;
    }
    const bool packed = path.starts_with("data/d1");
    if (packed && packed_taken < packed_faults.size()) {
      broken.push_back({path, packed_faults[packed_taken++]});
    } else if (!packed && broken.size() - packed_taken < plain_faults.size()) {
      broken.push_back({path, plain_faults[broken.size() - packed_taken]});
    }
  }
  ASSERT_EQ(broken.size(), plain_faults.size() + packed_faults.size());
  const auto request_of = [](const Broken& b) { return "/game/" + b.path + (b.path.starts_with("data/d1") ? ".zst" : ""); };

  std::mutex mutex;
  std::map<std::string, std::size_t> seen;
  server_.set_fault_plan([&](const RecordedRequest& request, std::size_t size) -> std::optional<Fault> {
    std::lock_guard lock(mutex);
    const std::size_t n = seen[request.path]++;
    const bool ranged = request.headers.contains("range");
    for (const Plan& plan : plans) {
      if (request.path == plan.path && n < plan.answers.size()) return plan.answers[n](size, ranged);
    }
    for (const Broken& b : broken) {
      if (request.path == request_of(b)) return b.answer(size);
    }
    return std::nullopt;
  });

  // The largest temporary of each file seen while the job runs: a body
  // written past its size would grow for as long as a request may last.
  std::map<std::string, uintmax_t> largest;
  std::atomic<bool> watching{true};
  std::thread watcher([&] {
    while (watching) {
      for (const std::string& relative : temporaries_in(pair_.game())) {
        std::error_code ignored;
        const uintmax_t size = fs::file_size(pair_.game() / relative, ignored);
        if (!ignored) largest[relative] = std::max(largest[relative], size);
      }
      std::this_thread::sleep_for(milliseconds(1));
    }
  });
  const JobRun failed = run_job(setup());
  watching = false;
  watcher.join();
  for (const Broken& b : broken) {
    const std::string temporary = b.path + ".download";
    EXPECT_LE(largest[temporary], pair_.releases().new_release.at(b.path).size()) << temporary;
    // The ".zst" form never grows past the length published for it.
    if (b.path.starts_with("data/d1")) {
      EXPECT_LE(largest[temporary + ".zst"], fs::file_size(pair_.source() / "game" / (b.path + ".zst"))) << temporary;
    }
  }
  EXPECT_EQ(failed.error(), fmt::format("Не удалось скачать {} из {} файлов", broken.size(), failed.files_total()));
  EXPECT_EQ(failed.patch_completes(), 0U);
  for (const Broken& b : broken) {
    EXPECT_EQ(failed.count_lines(fmt::format("Файл {} больше не ставится в очередь после 6 неудачных циклов", b.path)),
              1U)
        << b.path;
  }
  const TreeReport report = pair_.inspect();
  EXPECT_TRUE(report.sound()) << report.describe();
  EXPECT_EQ(report.old.size(), broken.size()) << report.describe();
  EXPECT_EQ(report.missing, 0U) << report.describe();
  EXPECT_EQ(failed.count_lines("Ошибка хеша big/part1.dat: повтор...") + failed.count_lines("Ошибка распаковки big/part1.dat: "),
            1U);
  for (const Plan& plan : plans) EXPECT_GE(seen[plan.path], plan.answers.size()) << plan.path;

  // The mirror mended: the next job finishes the update.
  server_.set_fault_plan({});
  const JobRun mended = run_job(setup());
  EXPECT_TRUE(mended.completed()) << mended.error();
  EXPECT_TRUE(pair_.inspect().complete()) << pair_.inspect().describe();
}

// A mirror that answers 416 to every Range, under a manifest that gives no
// length of the ".zst" forms: every transfer cut short starts over within
// its next attempt (or, when its bytes were all there, is checked as it is),
// so the update completes in one job with one failed attempt for each cut
// file and one request more for each refused Range.
TEST_F(HostileMirrorTest, AMirrorThatRefusesEveryRangeCompletesTheUpdateInOneJob) {
  // The manifest without compressed_size, signed again.
  const fs::path manifest_path = pair_.source() / "game" / "manifest.json";
  nlohmann::ordered_json manifest = nlohmann::ordered_json::parse(read_file(manifest_path));
  std::size_t unsized = 0;
  for (auto& item : manifest["files"]) unsized += item.erase("compressed_size");
  ASSERT_GT(unsized, 3U);
  write_bytes(manifest_path, manifest.dump(2) + "\n");
  const ProgramRun signed_again =
      run_program(dir_.path(), {PUBLISH_BINARY, "sign", pair_.key().pem.string(), manifest_path.string()});
  ASSERT_EQ(signed_again.exit_code, 0) << signed_again.err;

  // Cut: the large files and every third other file by size. A ".zst" form
  // of an odd size announces one byte more than it sends (all of its bytes
  // arrive); the others are cut in half. Half of the 416s say nothing of
  // the length.
  const auto cut = [](const std::string& path, std::size_t size) {
    return size > 1 && (path.starts_with("/game/big/") || size % 3 == 0);
  };
  std::mutex mutex;
  std::map<std::string, std::size_t> seen;
  std::map<std::string, std::size_t> expected;
  std::set<std::string> cut_paths;
  std::size_t all_there = 0;
  server_.set_fault_plan([&](const RecordedRequest& request, std::size_t size) -> std::optional<Fault> {
    if (!is_game_file(request.path)) return std::nullopt;
    std::lock_guard lock(mutex);
    const std::size_t n = seen[request.path]++;
    Fault fault;
    if (request.headers.contains("range")) {
      fault.refuse_range = true;
      if (size % 8 < 4) fault.content_range = "";
      return fault;
    }
    if (n > 0) return std::nullopt;
    expected[request.path] = 1;
    if (!cut(request.path, size)) return std::nullopt;
    cut_paths.insert(request.path);
    // The cut answer, the refused Range and the whole file; only the 416
    // that gives the length of a complete kept form spares the third.
    expected[request.path] = 3;
    fault.drop_after = size / 2;
    if (request.path.ends_with(".zst") && size % 2 == 1) {
      fault.drop_after = size;
      fault.extra_bytes = 1;
      ++all_there;
      if (size % 8 >= 4) expected[request.path] = 2;
    }
    return fault;
  });

  const JobRun run = run_job(setup());
  EXPECT_TRUE(run.completed()) << run.error();
  EXPECT_TRUE(pair_.inspect().complete()) << pair_.inspect().describe();
  std::lock_guard lock(mutex);
  EXPECT_GT(cut_paths.size(), 10U);
  EXPECT_GT(all_there, 1U);
  EXPECT_EQ(run.count_lines(". Попытка 1/3"), cut_paths.size());
  EXPECT_EQ(run.count_lines(". Попытка 2/3"), 0U);
  EXPECT_EQ(run.count_lines("Ошибка хеша "), 0U);
  EXPECT_EQ(run.count_lines("Ошибка распаковки "), 0U);
  EXPECT_EQ(seen, expected) << "requests for each game file";
  figures("mirror refusing every Range: {} of {} game files cut short once ({} of them \".zst\" forms whose every "
          "byte arrived); the job ended {}; {} requests for game files",
          cut_paths.size(), seen.size(), all_there, run.completed() ? "complete" : "in: " + run.error(), [&] {
            std::size_t total = 0;
            for (const auto& [path, requests] : seen) total += requests;
            return total;
          }());
}

// Faults on the manifest and its signature: the error for each, and not a
// file of the game folder touched. With a second source the ones another
// source may cure offer the mirror choice.
TEST_F(HostileMirrorTest, ManifestFaultsEndInTheirErrorAndTouchNothing) {
  struct Case {
    const char* name;
    const char* path;
    Fault fault;
    // The start of the error text.
    std::string error;
    // Whether a second source turns it into the mirror choice.
    bool mirror;
    // The whole-request limit of the manifest's requests: long enough for a
    // body read to its bound on a busy machine, where that is the point.
    int read_timeout_sec = 3;
  };
  const std::string invalid = "Подпись манифеста НЕДЕЙСТВИТЕЛЬНА. Возможно, файлы были изменены.";
  // A body that goes on for a terabyte: read to its bound and given up.
  Fault endless = with<std::size_t>(&Fault::extra_bytes, std::size_t(1) << 40);
  endless.chunk_size = 1 << 20;
  const std::vector<Case> cases = {
      {"a wrong byte in the manifest", "/game/manifest.json", corrupted_at(40), invalid, false},
      {"junk after the manifest", "/game/manifest.json", with<std::size_t>(&Fault::extra_bytes, 3), invalid, false},
      {"a false 206 for the manifest", "/game/manifest.json", with(&Fault::fake_partial, true), "", false},
      {"the manifest cut short", "/game/manifest.json", dropped_at(300), "Ошибка чтения манифеста: ", true},
      {"the manifest stalls past the time limit", "/game/manifest.json",
       stalled_at(300, milliseconds(5000)), "Ошибка чтения манифеста: ", true},
      {"a manifest without end", "/game/manifest.json", endless, "Ошибка чтения манифеста: ответ больше 128 МБ", true,
       60},
      {"the manifest sent to a local file", "/game/manifest.json",
       with(&Fault::redirect_to, std::optional<std::string>("file:///etc/passwd")), "Ошибка загрузки манифеста: ", true},
      {"the manifest sent round in a circle", "/game/manifest.json",
       with(&Fault::redirect_to, std::optional<std::string>("/game/manifest.json")), "Ошибка загрузки манифеста: ", true},
      {"the manifest answers 503", "/game/manifest.json", answered(503),
       "Манифест не найден: 404 Not Found (пробовали …/game/manifest.json и …/manifest.json)", true},
      {"no signature", "/game/manifest.sig", answered(404),
       "Подпись манифеста (manifest.sig) не найдена, но проверка включена", true},
      {"a wrong byte in the signature", "/game/manifest.sig", corrupted_at(5),
       "Ошибка декодирования подписи (base64): ", false},
      {"the signature cut short", "/game/manifest.sig", dropped_at(10), "Некорректная подпись: signature error",
       false},
      {"a signature without end", "/game/manifest.sig", endless, "Некорректная подпись: signature error", false},
      {"the signature of another manifest", "/game/manifest.sig",
       body_of("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+Pw=="),
       invalid, false},
  };
  const std::string refusing = refusing_url();
  for (const Case& c : cases) {
    for (const bool two_sources : {false, true}) {
      SCOPED_TRACE(fmt::format("{}{}", c.name, two_sources ? ", two sources" : ""));
      pair_.install_old();
      server_.clear_faults();
      server_.set_fault(c.path, c.fault);
      UpdateSetup with = setup();
      with.read_timeout_sec = c.read_timeout_sec;
      if (two_sources) with.mirrors = {refusing};
      const JobRun run = run_job(with);
      if (c.error.empty()) {
        // Not a fault for a whole document: the update goes on.
        EXPECT_TRUE(run.completed()) << run.error();
        EXPECT_TRUE(pair_.inspect().complete()) << pair_.inspect().describe();
        continue;
      }
      EXPECT_THAT(run.error(), StartsWith(c.error));
      const bool offered = run.last && run.last->get_if<GuiEvent::MirrorFailed>();
      EXPECT_EQ(offered, two_sources && c.mirror);
      EXPECT_TRUE(pair_.untouched()) << pair_.inspect().describe();
    }
  }
}

}  // namespace
}  // namespace launcher::testing
