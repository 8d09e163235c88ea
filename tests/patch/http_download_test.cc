/*
 * Tests http_download against a local TestServer. Each test writes into one temp file, which may
 * already hold bytes kept from an earlier try. The cases cover a fresh transfer, resuming with a
 * Range header, starting over when an answer cannot continue the kept bytes, and making no request
 * when the kept bytes already reach the length. They also cover keeping what arrived when the
 * transfer drops, stalls or is cancelled. The fixture builds a TransferContext from its own
 * progress, event sender, entry, cancel flag and byte counter. Tests then read back what was
 * counted and reported, and which Range header the server saw last.
 */
#include "patch/http_download.h"

#include <thread>

#include <gtest/gtest.h>

#include "download_fixture.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace launcher {
namespace {

using testing::Fault;
using testing::read_file;
using testing::sample_bytes;
using testing::TempDir;
using testing::TestServer;

class HttpDownloadTest : public ::testing::Test {
 protected:
  HttpDownloadTest() : progress_(1'000'000) {
    // std::tie splits the channel into the fixture's sender and receiver; the server serves the
    // 3000-byte content_ at /file.bin before any test body runs.
    std::tie(events_tx_, events_rx_) = make_gui_event_channel();
    server_.put("/file.bin", content_);
  }

  // Builds a new TransferContext on each call from the same members, so attempt_bytes_ and
  // progress_ keep their totals across calls unless a test resets them; the target is always
  // temp_.
  std::expected<platform::FileIdentity, std::string> download(uint64_t expected_length, const std::string& path = "/file.bin") {
    const TransferContext context{progress_, events_tx_, entry_, cancel_, attempt_bytes_};
    return http_download(client_, server_.base_url() + path, temp_, expected_length, context);
  }

  // Drains the whole receiver and keeps only FileProgress events, so a second call sees only
  // reports sent after the first.
  std::vector<GuiEvent::FileProgress> file_reports() {
    std::vector<GuiEvent::FileProgress> reports;
    while (auto event = events_rx_.try_receive()) {
      if (const auto* report = event->get_if<GuiEvent::FileProgress>()) reports.push_back(*report);
    }
    return reports;
  }

  // Three outcomes: nullopt when no request reached the server, an empty string when the last
  // request had no Range header (looked up in lower case), otherwise its value. So EXPECT_EQ(...,
  // "") means one request without Range.
  std::optional<std::string> range_of_last_request() const {
    const auto requests = server_.requests();
    if (requests.empty()) return std::nullopt;
    const auto it = requests.back().headers.find("range");
    if (it == requests.back().headers.end()) return std::string();
    return it->second;
  }

  // Members initialize in declaration order: content_ is ready before the constructor body puts it
  // on the server, and dir_ exists before temp_ is built from its path.
  const std::string content_ = sample_bytes(3000);
  TestServer server_;
  TempDir dir_;
  const std::filesystem::path temp_ = dir_.path() / "file.bin.download";
  net::HttpClient client_;
  DownloadProgress progress_;
  GuiEventSender events_tx_;
  GuiEventReceiver events_rx_;
  FileEntry entry_ = testing::make_entry("file.bin");
  CancelFlag cancel_;
  std::atomic<uint64_t> attempt_bytes_{0};
};

TEST_F(HttpDownloadTest, FreshDownloadCreatesTheFileWithoutRange) {
  ASSERT_TRUE(download(3000).has_value());
  EXPECT_EQ(read_file(temp_), content_);
  EXPECT_EQ(range_of_last_request(), "");
  EXPECT_EQ(attempt_bytes_.load(), 3000U);
  EXPECT_EQ(progress_.done_bytes(), 3000U);
  const auto reports = file_reports();
  ASSERT_FALSE(reports.empty());
  // 3000 bytes / 1024 = 2.9297, shown as 2.93 KB.
  EXPECT_EQ(reports.back().downloaded_text, "2.93 KB / 2.93 KB");
  EXPECT_FLOAT_EQ(reports.back().percent, 100.0F);
}

TEST_F(HttpDownloadTest, ResumesWithRangeAndAppendsOn206) {
  dir_.write("file.bin.download", content_.substr(0, 1000));
  ASSERT_TRUE(download(3000).has_value());
  EXPECT_EQ(range_of_last_request(), "bytes=1000-");
  EXPECT_TRUE(read_file(temp_) == content_);
  // 1000 kept bytes plus 2000 received make 3000: the Range value is the kept length, and the kept
  // bytes are counted for this attempt.
  EXPECT_EQ(attempt_bytes_.load(), 3000U) << "the bytes already held count too";
}

TEST_F(HttpDownloadTest, RewritesTheFileWhenTheServerIgnoresRange) {
  dir_.write("file.bin.download", std::string(1000, 'x'));
  Fault fault;
  // With ignore_range the server answers a ranged request with the whole body. The file must be
  // rewritten from byte 0; appending would leave 1000 'x' bytes in front of 3000 bytes of content.
  fault.ignore_range = true;
  server_.set_fault("/file.bin", fault);
  ASSERT_TRUE(download(3000).has_value());
  EXPECT_EQ(range_of_last_request(), "bytes=1000-");
  EXPECT_TRUE(read_file(temp_) == content_);
  EXPECT_EQ(attempt_bytes_.load(), 3000U) << "counted from zero";
}

TEST_F(HttpDownloadTest, CompleteFileNeedsNoRequest) {
  struct Case {
    const char* name;
    std::string held;
    uint64_t expected_length;
  };
  // The last case: with an expected length of 0, even one held byte counts as complete, so no
  // request is made.
  const std::vector<Case> cases = {
      {"exactly the expected length", std::string(3000, 'x'), 3000},
      {"longer than expected", std::string(3500, 'x'), 3000},
      {"any bytes of an empty file", "x", 0},
  };
  for (const Case& c : cases) {
    attempt_bytes_ = 0;
    // progress_ is not reset between cases, so what each case added is measured as a difference.
    const uint64_t counted_before = progress_.done_bytes();
    dir_.write("file.bin.download", c.held);
    ASSERT_TRUE(download(c.expected_length).has_value()) << c.name;
    EXPECT_EQ(read_file(temp_), c.held) << c.name << ": the file is not touched";
    const auto reports = file_reports();
    ASSERT_EQ(reports.size(), 1U) << c.name;
    EXPECT_FLOAT_EQ(reports[0].percent, 100.0F) << c.name;
    // Counted as held, as the attempt's own.
    EXPECT_EQ(attempt_bytes_.load(), c.held.size()) << c.name;
    EXPECT_EQ(progress_.done_bytes() - counted_before, c.held.size()) << c.name;
  }
  // Checked once after all cases: none of them reached the server.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HttpDownloadTest, EmptyFileIsRequested) {
  // Unlike the last case above, no file is held here, so a length of 0 still costs one request and
  // leaves an empty temp file.
  server_.put("/empty.bin", "");
  ASSERT_TRUE(download(0, "/empty.bin").has_value());
  EXPECT_EQ(server_.request_count("/empty.bin"), 1);
  EXPECT_TRUE(std::filesystem::exists(temp_));
  EXPECT_EQ(std::filesystem::file_size(temp_), 0U);
}

TEST_F(HttpDownloadTest, ErrorStatusLeavesTheFileAlone) {
  dir_.write("file.bin.download", content_.substr(0, 1000));
  // Statuses set as a plain fault fail the call with the status in the text, 416 included; the
  // kept 1000 bytes stay untouched. Compare the refuse_range faults below, which are recovered.
  for (const int status : {404, 500, 416}) {
    Fault fault;
    fault.status = status;
    server_.set_fault("/file.bin", fault);
    const auto result = download(3000);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), fmt::format("HTTP {} при загрузке файла", status));
    EXPECT_EQ(read_file(temp_), content_.substr(0, 1000));
  }
}

// Kept bytes that an answer cannot continue: the file is asked for again
// without Range in the same call and counted from zero, or, when a 416 gives
// their length as the whole length, left as they are and counted as held.
// Kept bytes short of their bound are continued even when they reach the
// length that progress is shown against.
TEST_F(HttpDownloadTest, AnswersThatCannotContinueTheKeptBytes) {
  struct Case {
    const char* name;
    Fault fault;
    uint64_t shown_length;
    std::vector<std::string> ranges;
    std::string file;
  };
  Fault refused;
  refused.refuse_range = true;
  Fault refused_as_whole = refused;
  // The whole length given here equals the 1000 kept bytes, so they are the whole file: no second
  // request, and 1000 bytes are counted.
  refused_as_whole.content_range = "bytes */1000";
  Fault elsewhere;
  // A 206 whose body starts at byte 500 cannot be appended to bytes that end at 1000, so the file
  // is asked for again without Range.
  elsewhere.range_served_from = 500;
  const std::vector<Case> cases = {
      {"416", refused, 3000, {"bytes=1000-", ""}, content_},
      {"416 giving the kept length", refused_as_whole, 3000, {"bytes=1000-"}, content_.substr(0, 1000)},
      {"206 from another byte", elsewhere, 3000, {"bytes=1000-", ""}, content_},
      {"shown against less than the bound", Fault{}, 1000, {"bytes=1000-"}, content_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.write("file.bin.download", content_.substr(0, 1000));
    server_.set_fault("/file.bin", c.fault);
    const std::size_t before = server_.requests().size();
    attempt_bytes_ = 0;
    const TransferContext context{progress_, events_tx_, entry_, cancel_, attempt_bytes_};
    // The trailing 3000 is the bound that kept bytes are compared with. In the last case the kept
    // 1000 bytes equal the shown length of 1000 but are short of 3000, so they are still continued
    // with bytes=1000-.
    const auto result = http_download(client_, server_.url("/file.bin"), temp_, c.shown_length, context, nullptr, 3000);
    ASSERT_TRUE(result.has_value()) << result.error();
    // ranges_asked lists the Range of each request made after `before`; "" marks a request without
    // one.
    EXPECT_EQ(testing::ranges_asked(server_.requests(), before), c.ranges);
    EXPECT_TRUE(read_file(temp_) == c.file);
    EXPECT_EQ(attempt_bytes_.load(), c.file.size());
    const auto reports = file_reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_FLOAT_EQ(reports.back().percent, 100.0F);
    // The length shown is never less than what is on disk.
    EXPECT_EQ(reports.back().downloaded_text, "2.93 KB / 2.93 KB");
  }
}

TEST_F(HttpDownloadTest, UnreachableServerGivesTheClientsText) {
  const TransferContext context{progress_, events_tx_, entry_, cancel_, attempt_bytes_};
  // Port 1 on the loopback address stands for a server where the connection fails. The client's
  // own error text comes through, and no temp file is made.
  const auto result = http_download(client_, "http://127.0.0.1:1/file.bin", temp_, 3000, context);
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("error sending request for url"), std::string::npos) << result.error();
  EXPECT_FALSE(std::filesystem::exists(temp_));
}

TEST_F(HttpDownloadTest, DroppedConnectionKeepsBytesAndTheNextCallResumes) {
  const std::string big = sample_bytes(400 * 1024, 7);
  server_.put("/big.bin", big);
  Fault fault;
  // The connection drops after about 150 KB sent in 16 KB chunks. Whatever arrived must be a
  // prefix of the body, and the next call asks for bytes={kept}-.
  fault.drop_after = 150 * 1024;
  fault.chunk_size = 16 * 1024;
  server_.set_fault("/big.bin", fault);
  ASSERT_FALSE(download(big.size(), "/big.bin").has_value());
  const uint64_t kept = std::filesystem::file_size(temp_);
  EXPECT_GT(kept, 0U);
  EXPECT_LT(kept, big.size());
  EXPECT_EQ(read_file(temp_), big.substr(0, kept));

  server_.clear_faults();
  ASSERT_TRUE(download(big.size(), "/big.bin").has_value());
  EXPECT_EQ(range_of_last_request(), fmt::format("bytes={}-", kept));
  EXPECT_TRUE(read_file(temp_) == big);
}

// The client's time limit of a request bounds a transfer's stalls, not its
// length: a steady body three times as long as the limit arrives whole; one
// that falls silent ends as a time-out and keeps what it brought.
TEST_F(HttpDownloadTest, TheClientsRequestLimitBoundsOnlyAStall) {
  net::HttpClientSettings settings;
  settings.total_timeout = std::chrono::seconds(1);
  auto client = net::HttpClient::create(settings);
  ASSERT_TRUE(client) << client.error();
  const std::string body = sample_bytes(30'000, 8);
  server_.put("/slow.bin", body);
  Fault slow;
  slow.chunk_size = 2000;
  // 30'000 bytes in 2000-byte chunks 200 ms apart is 15 chunks, about 3 s, three times the 1 s
  // limit. The transfer must take over 2 s and still arrive whole.
  slow.chunk_delay = std::chrono::milliseconds(200);
  server_.set_fault("/slow.bin", slow);
  Fault silent;
  // After 10'000 bytes the server falls silent for a minute: the limit ends the call as a
  // time-out, and those 10'000 bytes stay in the file.
  silent.stall_after = 10'000;
  silent.stall_for = std::chrono::minutes(1);
  server_.set_fault("/silent.bin", silent);
  server_.put("/silent.bin", body);

  const TransferContext context{progress_, events_tx_, entry_, cancel_, attempt_bytes_};
  const auto started = std::chrono::steady_clock::now();
  const auto whole = http_download(*client, server_.url("/slow.bin"), temp_, body.size(), context);
  ASSERT_TRUE(whole.has_value()) << whole.error();
  EXPECT_GT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_TRUE(read_file(temp_) == body);

  // Without this, the complete 30'000-byte file would already match the expected length, and the
  // second call would make no request.
  std::filesystem::remove(temp_);
  const auto stalled = http_download(*client, server_.url("/silent.bin"), temp_, body.size(), context);
  ASSERT_FALSE(stalled.has_value());
  EXPECT_NE(stalled.error().find("operation timed out"), std::string::npos) << stalled.error();
  EXPECT_EQ(read_file(temp_), body.substr(0, 10'000));
}

TEST_F(HttpDownloadTest, CancelStopsWithinAChunk) {
  const std::string big = sample_bytes(200 * 1024, 3);
  server_.put("/slow.bin", big);
  Fault fault;
  fault.chunk_size = 4096;
  fault.chunk_delay = std::chrono::milliseconds(10);
  server_.set_fault("/slow.bin", fault);
  // Polls until two 4096-byte chunks are counted, then cancels. The stop token ends the wait if
  // download returns first; jthread joins on scope exit.
  std::jthread canceller([&](std::stop_token stop) {
    while (!stop.stop_requested() && attempt_bytes_.load() < 8192) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    cancel_.set();
  });
  const auto result = download(big.size(), "/slow.bin");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Операция отменена");
  const uint64_t kept = std::filesystem::file_size(temp_);
  EXPECT_LT(kept, big.size());
  // Every byte counted was also written, so the kept file is an exact prefix of the body.
  EXPECT_EQ(kept, attempt_bytes_.load()) << "what was counted was written";
  EXPECT_EQ(read_file(temp_), big.substr(0, kept));
}

TEST_F(HttpDownloadTest, ReportsAtMostOncePer33Milliseconds) {
  const std::string body = sample_bytes(40 * 1024, 5);
  server_.put("/slow.bin", body);
  Fault fault;
  // 40 one-KB chunks 10 ms apart take at least 400 ms. A run of 420 ms allows at most 420/33 + 1 =
  // 13 reports during the body, well under one per chunk.
  fault.chunk_size = 1024;
  fault.chunk_delay = std::chrono::milliseconds(10);
  server_.set_fault("/slow.bin", fault);
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(download(body.size(), "/slow.bin").has_value());
  const auto took = std::chrono::steady_clock::now() - began;
  const auto reports = file_reports();
  ASSERT_GE(reports.size(), 1U);
  EXPECT_EQ(reports.back().downloaded_text, "40.00 KB / 40.00 KB");
  // Reports during the body are more than 33 ms apart; one more at the end.
  const auto during = static_cast<long>(reports.size()) - 1;
  EXPECT_LE(during, took / std::chrono::milliseconds(33) + 1) << reports.size() << " reports";
  EXPECT_LT(during, 40) << "fewer reports than chunks";
}

}  // namespace
}  // namespace launcher
