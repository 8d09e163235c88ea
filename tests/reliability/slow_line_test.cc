// A slow line and a dead one, through the real update job (the driver
// program): a large file served slowly but steadily installs however long
// its transfer takes, fetched about once; a mirror that sends a little and
// then nothing still ends the run with an error, within a time that follows
// from the limits, and keeps what it got for the next try.
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "reliability_fixture.h"
#include "support/test_server.h"

namespace launcher::testing {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;

constexpr std::size_t kLargeSize = 300'000;
constexpr const char* kLargePath = "/game/big/part0.pak";
// What the engine gives one file: three attempts in each of seven turns in
// the queue, with 0.5 s and 1 s between the attempts of a turn.
constexpr int kAttempts = 3;
constexpr int kTurns = 7;
constexpr milliseconds kWaitsOfATurn{1500};

class SlowLineTest : public ::testing::Test {
 protected:
  struct Run {
    int exit_code = -1;
    milliseconds elapsed{0};
    std::string log;
  };

  // The driver on the test server with `read_timeout` seconds; a run that
  // has not ended after `limit` is killed and counts as hung.
  Run run_driver(const ReleasePair& pair, uint64_t read_timeout, milliseconds limit) {
    const fs::path log = dir_.path() / "driver.log";
    const fs::path appdata = dir_.path() / "appdata";
    const auto started = Clock::now();
    ChildProcess driver({UPDATE_DRIVER, "--source", server_.base_url(), "--game", pair.game().string(), "--key",
                         pair.key().public_hex, "--read-timeout", std::to_string(read_timeout)},
                        log, dir_.path() / "driver.err",
                        {{"APPDATA", appdata.string()}, {"LOCALAPPDATA", appdata.string()}});
    Run run;
    const auto ended = driver.wait_for(limit);
    run.elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
    if (ended) {
      run.exit_code = *ended;
    } else {
      driver.kill_hard();
      ADD_FAILURE() << "the run did not end within " << limit.count() << " ms";
    }
    run.log = read_file(log);
    return run;
  }

  // The "Range" of each request for the large file, "" for none.
  [[nodiscard]] std::vector<std::string> ranges_asked() const {
    std::vector<std::string> ranges;
    for (const auto& request : server_.requests()) {
      if (request.path != kLargePath) continue;
      const auto range = request.headers.find("range");
      ranges.push_back(range == request.headers.end() ? "" : range->second);
    }
    return ranges;
  }

  TempDir dir_;
  TestServer server_;
};

// 300,000 bytes at 20 KB/s take 15 s, far more than three requests of the
// 4 s limit: the transfer goes on as long as it keeps bringing bytes.
TEST_F(SlowLineTest, ALargeFileOnASlowSteadyLineInstalls) {
  const ReleasePair pair(dir_.path() / "release", suite_seed(), Scale{2, 1, kLargeSize});
  ASSERT_EQ(pair.releases().new_release.at("big/part0.pak").size(), kLargeSize);
  server_.serve_folder(pair.source());
  Fault slow;
  slow.chunk_size = 4000;
  slow.chunk_delay = milliseconds(200);
  server_.set_fault(kLargePath, slow);

  const Run run = run_driver(pair, 4, std::chrono::minutes(5));
  EXPECT_EQ(run.exit_code, 0) << run.log;
  const TreeReport report = pair.inspect();
  EXPECT_TRUE(report.complete()) << report.describe();
  const uint64_t sent = server_.body_bytes_sent(kLargePath);
  EXPECT_LE(sent, kLargeSize * 13 / 10) << "bytes fetched more than once";
  figures("slow line: {} bytes at 20 KB/s with read_timeout_sec = 4: exit {} after {:.1f} s, {} requests, {} "
          "bytes sent ({:.2f} x the file)",
          kLargeSize, run.exit_code, static_cast<double>(run.elapsed.count()) / 1000, ranges_asked().size(), sent,
          static_cast<double>(sent) / kLargeSize);
}

// Every answer brings its head and 10 KB, then nothing: each transfer ends
// at the stall limit, the file is given up after its last turn and the
// installation stays as it was. What each transfer brought stays: every
// request asks for the bytes after the ones before.
TEST_F(SlowLineTest, AMirrorThatFallsSilentEndsTheRunWithinTheLimits) {
  constexpr std::size_t kPiece = 10'240;
  constexpr uint64_t kReadTimeout = 2;
  const ReleasePair pair(dir_.path() / "release", suite_seed(), Scale{0, 1, kLargeSize});
  server_.serve_folder(pair.source());
  Fault silent;
  silent.stall_after = kPiece;
  silent.stall_for = std::chrono::minutes(5);
  server_.set_fault(kLargePath, silent);

  // Each transfer: the stall span, up to a second until the limit is looked
  // at, and a second for the connection and the request; doubled, with ten
  // seconds for the start and the manifest.
  const milliseconds per_transfer = std::chrono::seconds(kReadTimeout) + std::chrono::seconds(2);
  const milliseconds bound = 2 * (kAttempts * kTurns * per_transfer + kTurns * kWaitsOfATurn) + std::chrono::seconds(10);
  const Run run = run_driver(pair, kReadTimeout, std::chrono::minutes(10));
  EXPECT_LT(run.elapsed, bound) << run.log;
  EXPECT_EQ(run.exit_code, 1) << run.log;
  EXPECT_THAT(run.log, HasSubstr("UpdateFailed\tНе удалось скачать 1 из 1 файлов"));
  EXPECT_THAT(run.log, HasSubstr("operation timed out"));
  EXPECT_TRUE(pair.untouched()) << pair.inspect().describe();

  std::vector<std::string> expected;
  for (int i = 0; i < kAttempts * kTurns; ++i) expected.push_back(i == 0 ? "" : fmt::format("bytes={}-", i * kPiece));
  EXPECT_EQ(ranges_asked(), expected);
  EXPECT_LE(server_.body_bytes_sent(kLargePath), kAttempts * kTurns * kPiece);
  figures("silent mirror: 10 KB and then nothing on every answer, read_timeout_sec = {}: exit {} after {:.1f} s "
          "(bound {:.1f} s), {} requests, {} bytes sent",
          kReadTimeout, run.exit_code, static_cast<double>(run.elapsed.count()) / 1000,
          static_cast<double>(bound.count()) / 1000, ranges_asked().size(), server_.body_bytes_sent(kLargePath));
}

}  // namespace
}  // namespace launcher::testing
