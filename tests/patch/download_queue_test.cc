/*
 * Drives download_all against a local test server and checks the whole queue. It covers how many
 * transfers run at once, the order of interface events, how failed files are put back and finally
 * given up, resuming of cut transfers, fatal errors and the player's cancel. Each test serves
 * files under /game/, lists them in the fixture's manifest and runs the queue through the
 * DownloadContext. It then reads what came back: the result, the events and journal lines the
 * context collected, the server's request log and the files in the game folder. Most tests use
 * quick_options, so retries wait only a millisecond.
 */
#include "patch/download_queue.h"

#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/hashing.h"
#include "download_fixture.h"
#include "net/http_client.h"
#include "support/test_server.h"

namespace launcher {
namespace {

using testing::DownloadContext;
using testing::Fault;
using testing::sample_bytes;
using testing::sha256_hex;
using testing::TestServer;

// Short pauses keep retries fast. A fixed count of 4 processors makes the number of parallel
// downloads the same on every machine, which is why the journal reports 4.
DownloadQueueOptions quick_options() {
  DownloadQueueOptions options;
  options.timings = {std::chrono::milliseconds(1), std::chrono::milliseconds(1)};
  options.poll_interval = std::chrono::milliseconds(20);
  options.processors = 4;
  return options;
}

class DownloadQueueTest : public ::testing::Test {
 protected:
  DownloadQueueTest() : ctx_(server_.base_url()) {}

  // A file the server holds under the default address.
  FileEntry serve(const std::string& path, std::string content) {
    // The entry's size and SHA-256 come from the served bytes, so a correct transfer passes the
    // hash check.
    FileEntry entry = testing::make_entry(path, content.size(), sha256_hex(content));
    server_.put("/game/" + path, std::move(content));
    return entry;
  }

  // Downloads every entry of a manifest that lists `files`.
  std::expected<void, std::string> run(const std::vector<FileEntry>& files,
                                       const DownloadQueueOptions& options = quick_options()) {
    manifest_.files = files;
    // Every index from 0 up, so each file of the manifest is queued once.
    std::vector<uint64_t> all(files.size());
    for (uint64_t i = 0; i < all.size(); ++i) all[i] = i;
    return download_all(ctx_.context(), manifest_, all, options);
  }

  bool sent_patch_complete() { return !ctx_.events_of<GuiEvent::PatchComplete>().empty(); }

  TestServer server_;
  DownloadContext ctx_;
  Manifest manifest_;
};

TEST(ParallelDownloadsTest, SettingWithinTheProcessorCap) {
  struct Case {
    uint64_t setting;
    unsigned processors;
    unsigned expected;
  };
  // The cap grows with the processor count in steps: up to 4 processors gives 4, up to 8 gives 8,
  // up to 12 gives 10, up to 16 gives 12, and more gives 14. A lower setting wins, so 3 on 32
  // processors gives 3, and a setting of 0 still gives 1.
  const std::vector<Case> cases = {
      {20, 0, 4},  {20, 1, 4},  {20, 4, 4},  {20, 5, 8},   {20, 6, 8},   {20, 8, 8},  {20, 9, 10},
      {20, 12, 10}, {20, 13, 12}, {20, 16, 12}, {20, 17, 14}, {20, 64, 14}, {3, 32, 3}, {0, 32, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parallel_downloads(c.setting, c.processors), c.expected) << c.setting << " on " << c.processors;
  }
}

TEST_F(DownloadQueueTest, EmptyListCompletesAtOnce) {
  ASSERT_TRUE(run({}).has_value());
  const auto events = ctx_.take_events();
  // Exactly five events, in this order: a 0% progress, a file count of 0, the journal line with
  // the parallel count, a 100% progress and the completion.
  ASSERT_EQ(events.size(), 5U);
  const auto* first = events[0].get_if<GuiEvent::Progress>();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->total_percent, 0.0F);
  const auto* count = events[1].get_if<GuiEvent::FilesCount>();
  ASSERT_NE(count, nullptr);
  EXPECT_EQ(count->total, 0);
  ASSERT_NE(events[2].get_if<GuiEvent::LogLine>(), nullptr);
  EXPECT_EQ(events[2].get_if<GuiEvent::LogLine>()->text, "Параллельные загрузки: 4");
  const auto* last = events[3].get_if<GuiEvent::Progress>();
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->total_percent, 100.0F);
  EXPECT_NE(events[4].get_if<GuiEvent::PatchComplete>(), nullptr);
}

TEST_F(DownloadQueueTest, InstallsEveryFile) {
  std::vector<FileEntry> files;
  // Nine files, each with its own size and content, so a file written under the wrong path or with
  // another file's bytes fails the hash.
  for (int i = 0; i < 9; ++i) files.push_back(serve(fmt::format("data/f{}.bin", i), sample_bytes(20000 + i, i)));
  ASSERT_TRUE(run(files).has_value());
  for (const FileEntry& entry : files) EXPECT_TRUE(std::filesystem::exists(ctx_.game_folder() / entry.path));
  const auto counts = ctx_.events_of<GuiEvent::FilesCount>();
  ASSERT_FALSE(counts.empty());
  EXPECT_EQ(counts.back().done, 9);
  EXPECT_EQ(counts.back().total, 9);
  EXPECT_TRUE(sent_patch_complete());
  const auto progress = ctx_.events_of<GuiEvent::Progress>();
  EXPECT_EQ(progress.back().total_percent, 100.0F);
}

// The threads of this process, by their ids.
std::set<std::string> thread_ids() {
  std::set<std::string> ids;
  // On Linux each entry under /proc/self/task is one thread of this process, named by its id.
  for (const auto& item : std::filesystem::directory_iterator("/proc/self/task")) ids.insert(item.path().filename());
  return ids;
}

// Files are fed to a fixed set of download workers: never more threads than
// may download at once, nor than there are files.
TEST_F(DownloadQueueTest, AFixedSetOfWorkersServesTheQueue) {
  // Chunks of 1 KB every 2 ms stretch each 4 KB transfer over several milliseconds, long enough
  // for the watcher to see the workers alive.
  Fault slow;
  slow.chunk_size = 1024;
  slow.chunk_delay = std::chrono::milliseconds(2);
  struct Case {
    int files;
    std::size_t most_threads;
  };
  // The server starts its own threads with its first answer.
  ASSERT_TRUE(net::HttpClient().get(server_.url("/warm-up")));
  // 24 files may use at most the 4 parallel downloads; 2 files need no more than 2 workers.
  for (const Case c : {Case{24, 4}, Case{2, 2}}) {
    std::vector<FileEntry> files;
    for (int i = 0; i < c.files; ++i) {
      // A folder per case keeps the paths of the two cases apart.
      const std::string path = fmt::format("w{}/f{}.bin", c.files, i);
      files.push_back(serve(path, sample_bytes(4096, i)));
      server_.set_fault("/game/" + path, slow);
    }
    // Threads that already exist, the server's included, are not counted.
    const std::set<std::string> before = thread_ids();
    std::set<std::string> started;
    std::atomic<pid_t> watcher_id = 0;
    // Polls every 300 µs and keeps each thread id that appeared after the snapshot.
    std::jthread watcher([&](std::stop_token stop) {
      watcher_id = ::gettid();
      while (!stop.stop_requested()) {
        for (const std::string& id : thread_ids()) {
          if (!before.contains(id)) started.insert(id);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    });
    ASSERT_TRUE(run(files).has_value()) << c.files;
    watcher.request_stop();
    watcher.join();
    // The watcher is itself a new thread, so its own id is dropped before counting.
    started.erase(std::to_string(watcher_id.load()));
    EXPECT_LE(started.size(), c.most_threads) << c.files << " files";
    // At least one worker must have been seen, which shows the watcher did sample during the run.
    EXPECT_GE(started.size(), 1U) << c.files << " files";
  }
}

TEST_F(DownloadQueueTest, RunTotalSaturates) {
  const FileEntry small = serve("small.bin", "abc");
  FileEntry huge = testing::make_entry("huge.bin", 1, sha256_hex("x"));
  huge.compressed = true;
  // 2^63 compressed bytes; for a compressed entry, the compressed size is what travels.
  huge.compressed_size = uint64_t{1} << 63;
  FileEntry huger = huge;
  huger.path = "huger.bin";
  // Two entries of 2^63 overflow, so the total saturates at UINT64_MAX. One such entry plus the
  // 3-byte file gives 2^63 + 3, which still fits.
  EXPECT_EQ(bytes_to_travel(Manifest{"", "", false, {huge, huger, small}}, {0, 1, 2}), UINT64_MAX);
  EXPECT_EQ(bytes_to_travel(Manifest{"", "", false, {huge, small}}, {0, 1}), (uint64_t{1} << 63) + 3);

  (void)run({small, huge, huger});
  const auto labels = ctx_.events_of<GuiEvent::FileLabels>();
  ASSERT_FALSE(labels.empty());
  // The run's result goes unchecked; only the first label matters, and its total must show the
  // saturated sum.
  EXPECT_TRUE(labels.front().transfer_text.ends_with(" / " + format_bytes(UINT64_MAX))) << labels.front().transfer_text;
}

TEST_F(DownloadQueueTest, ARepeatedIndexIsFetchedOnce) {
  manifest_.files = {serve("a.bin", "first"), serve("b.bin", "second")};
  // Index 1 appears three times and 0 once, yet b.bin is fetched once and the count shows two
  // files.
  ASSERT_TRUE(download_all(ctx_.context(), manifest_, {1, 0, 1, 1}, quick_options()).has_value());
  EXPECT_EQ(server_.request_count("/game/b.bin"), 1);
  const auto counts = ctx_.events_of<GuiEvent::FilesCount>();
  EXPECT_EQ(counts.back().done, 2);
  EXPECT_EQ(counts.back().total, 2);
  // Index 2 with two files in the manifest is refused, with an error naming the index and the file
  // count.
  const auto out_of_range = download_all(ctx_.context(), manifest_, {0, 2}, quick_options());
  ASSERT_FALSE(out_of_range.has_value());
  EXPECT_EQ(out_of_range.error(), "Некорректный номер файла 2 в списке загрузки: в манифесте 2 файлов");
}

TEST_F(DownloadQueueTest, FileThatAlwaysFailsIsGivenUpAfterSixRequeues) {
  const FileEntry good = serve("good.bin", "fine");
  // Never served, so every request for it gets 404.
  const FileEntry bad = testing::make_entry("bad.bin", 10, sha256_hex("0123456789"));

  const auto result = run({bad, good});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Не удалось скачать 1 из 2 файлов");
  // Seven turns of three attempts each make 21 requests: the first turn plus six requeues.
  EXPECT_EQ(server_.request_count("/game/bad.bin"), 7 * 3);
  // The other file still installs, yet the run fails and sends no completion.
  EXPECT_TRUE(std::filesystem::exists(ctx_.game_folder() / "good.bin"));
  EXPECT_FALSE(sent_patch_complete());

  const auto lines = ctx_.log_lines();
  // The last three journal lines are the give-up notice for bad.bin, then the summary header, then
  // one line per given-up file with its last error.
  const std::vector<std::string> tail(lines.end() - 3, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "Файл bad.bin больше не ставится в очередь после 6 неудачных циклов: HTTP 404 при загрузке файла",
                      "Итог: не удалось скачать следующие файлы (исчерпаны повторы):",
                      "  bad.bin — HTTP 404 при загрузке файла"}));
}

// Transfers that keep breaking off: each of the file's 21 attempts, over
// its seven turns, asks only for the bytes after those already kept; once
// the file is given up, its temporary files go.
TEST_F(DownloadQueueTest, BrokenTransfersResumeOverEveryTurnAndAGivenUpFileLeavesNoTemporary) {
  constexpr std::size_t kCut = 1000;
  const FileEntry entry = serve("a.bin", sample_bytes(100'000));
  Fault cut;
  // Every response stops after 1000 bytes.
  cut.drop_after = kCut;
  server_.set_fault("/game/a.bin", cut);
  const auto result = run({entry});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Не удалось скачать 1 из 1 файлов");
  std::vector<std::string> ranges;
  for (const auto& request : server_.requests()) {
    const auto range = request.headers.find("range");
    ranges.push_back(range == request.headers.end() ? "" : range->second);
  }
  std::vector<std::string> expected;
  // Request i asks for bytes from i*1000 on, and the first asks for the whole file. Kept bytes are
  // reused across attempts and across turns.
  for (std::size_t i = 0; i < 7 * 3; ++i) expected.push_back(i == 0 ? "" : fmt::format("bytes={}-", i * kCut));
  EXPECT_EQ(ranges, expected);
  // Both the partial download file and the target are gone after the file is given up.
  EXPECT_FALSE(std::filesystem::exists(ctx_.game_folder() / "a.bin.download"));
  EXPECT_FALSE(std::filesystem::exists(ctx_.game_folder() / "a.bin"));
}

TEST_F(DownloadQueueTest, ProblemFilesAreListedOnceAndSummarySorted) {
  // One at a time: the listing comes once both files have been put back.
  LauncherSettings settings = ctx_.context()->settings->get();
  settings.max_parallel_downloads = 1;
  ctx_.context()->settings->set(settings);
  const std::vector<FileEntry> files = {
      testing::make_entry("z.bin", 1, sha256_hex("z")),
      testing::make_entry("a.bin", 1, sha256_hex("a")),
  };
  const auto result = run(files);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Не удалось скачать 2 из 2 файлов");
  const auto lines = ctx_.log_lines();
  // The listing header must appear once, with its entries sorted by path: a.bin comes before
  // z.bin, though the manifest lists z.bin first.
  const auto listing = std::find(lines.begin(), lines.end(), "В очереди остались только проблемные файлы:");
  ASSERT_NE(listing, lines.end());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "В очереди остались только проблемные файлы:"), 1);
  ASSERT_GE(lines.end() - listing, 3);
  EXPECT_EQ(*(listing + 1), "  a.bin — HTTP 404 при загрузке файла");
  EXPECT_EQ(*(listing + 2), "  z.bin — HTTP 404 при загрузке файла");
  // The final summary is sorted the same way.
  const std::vector<std::string> summary(lines.end() - 3, lines.end());
  EXPECT_EQ(summary, (std::vector<std::string>{"Итог: не удалось скачать следующие файлы (исчерпаны повторы):",
                                               "  a.bin — HTTP 404 при загрузке файла",
                                               "  z.bin — HTTP 404 при загрузке файла"}));
}

TEST_F(DownloadQueueTest, FileThatFailsOnceThenInstalls) {
  const FileEntry flaky = serve("flaky.bin", sample_bytes(1000));
  Fault fault;
  // Three 503 answers use up the first turn's three attempts; the fourth request, on the second
  // turn, succeeds.
  fault.fail_first = 3;
  fault.fail_status = 503;
  server_.set_fault("/game/flaky.bin", fault);
  ASSERT_TRUE(run({flaky}).has_value());
  EXPECT_EQ(server_.request_count("/game/flaky.bin"), 4);
  EXPECT_TRUE(sent_patch_complete());
  const auto lines = ctx_.log_lines();
  // While the file waits to be put back it is the only one in the queue, so the problem listing
  // shows once.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "В очереди остались только проблемные файлы:"), 1);
}

TEST_F(DownloadQueueTest, WrongBytesEverywhereAreGivenUpNotInstalled) {
  FileEntry entry = serve("a.bin", "served bytes");
  // The served bytes never match this digest, so every attempt fails the hash check.
  entry.sha256 = sha256_hex("other bytes");
  const auto result = run({entry});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Не удалось скачать 1 из 1 файлов");
  EXPECT_FALSE(std::filesystem::exists(ctx_.game_folder() / "a.bin"));
  const auto lines = ctx_.log_lines();
  // The last journal line names the hash error after 3 attempts.
  EXPECT_EQ(lines.back(), "  a.bin — ошибка хеша (SHA256) после 3 попыток");
}

TEST_F(DownloadQueueTest, FatalOutcomeEndsTheRun) {
  const FileEntry blocked = serve("blocked.bin", "x");
  // A non-empty folder sits at the target path, so putting the downloaded file in place fails.
  std::filesystem::create_directories(ctx_.game_folder() / "blocked.bin" / "inside");
  const auto result = run({blocked});
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("Ошибка замены файла ")) << result.error();
  EXPECT_FALSE(sent_patch_complete());
  // A fatal error is not a cancel, so no UpdateCancelled event is sent.
  EXPECT_TRUE(ctx_.events_of<GuiEvent::UpdateCancelled>().empty());
}

// A file that fails for good ends the run at once. The files still in
// transfer are stopped by the run, not by the player: they send nothing more
// (no journal line saying the operation was cancelled), and none installs.
TEST_F(DownloadQueueTest, FatalOutcomeStopsTheOtherFilesWithoutAWord) {
  Fault slow;
  // 4 KB every 20 ms makes each 1 MB file take about five seconds, since 256 chunks × 20 ms is
  // 5.12 s.
  slow.chunk_size = 4096;
  slow.chunk_delay = std::chrono::milliseconds(20);
  std::vector<FileEntry> files;
  for (int i = 0; i < 3; ++i) {
    files.push_back(serve(fmt::format("slow{}.bin", i), sample_bytes(1024 * 1024, i)));
    server_.set_fault(fmt::format("/game/slow{}.bin", i), slow);
  }
  // Fails once the others are well into their transfers.
  files.push_back(serve("blocked.bin", "x"));
  Fault late;
  // A 300 ms pause on its one byte lets the slow transfers get going first.
  late.chunk_delay = std::chrono::milliseconds(300);
  server_.set_fault("/game/blocked.bin", late);
  std::filesystem::create_directories(ctx_.game_folder() / "blocked.bin" / "inside");

  const auto result = run(files);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("Ошибка замены файла ")) << result.error();
  // The parallel count is the only journal line: the stopped transfers log nothing.
  EXPECT_EQ(ctx_.log_lines(), std::vector<std::string>{"Параллельные загрузки: 4"});
  EXPECT_TRUE(ctx_.events_of<GuiEvent::FileFinished>().empty());
  EXPECT_TRUE(ctx_.events_of<GuiEvent::UpdateCancelled>().empty());
  EXPECT_FALSE(sent_patch_complete());
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(std::filesystem::exists(ctx_.game_folder() / fmt::format("slow{}.bin", i))) << i;
  }
}

TEST_F(DownloadQueueTest, CancelWhileTasksRun) {
  std::vector<FileEntry> files;
  Fault slow;
  slow.chunk_size = 4096;
  slow.chunk_delay = std::chrono::milliseconds(20);
  for (int i = 0; i < 6; ++i) {
    files.push_back(serve(fmt::format("slow{}.bin", i), sample_bytes(1024 * 1024, i)));
    server_.set_fault(fmt::format("/game/slow{}.bin", i), slow);
  }
  std::jthread canceller([&](std::stop_token stop) {
    // Waits until four progress rows have been sent, so transfers are under way, then cancels.
    while (!stop.stop_requested() && ctx_.events_of<GuiEvent::FileProgress>().size() < 4) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ctx_.cancel().set();
  });
  // The real pauses: a task that saw the cancel waits longer than the queue
  // takes to notice it.
  DownloadQueueOptions options = quick_options();
  options.timings = DownloadTimings{};
  options.poll_interval = std::chrono::milliseconds(200);
  const auto result = run(files, options);
  canceller.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Операция отменена");
  EXPECT_EQ(ctx_.events_of<GuiEvent::UpdateCancelled>().size(), 1U);
  EXPECT_FALSE(sent_patch_complete());
  for (const FileEntry& entry : files) EXPECT_FALSE(std::filesystem::exists(ctx_.game_folder() / entry.path));
  // Only the first four tasks, one per worker, started; none began after the cancel.
  EXPECT_EQ(ctx_.events_of<GuiEvent::FileStarted>().size(), 4U) << "no task started after the cancel";
  // The player's cancel is news: a transfer it ended says so in the journal.
  const auto lines = ctx_.log_lines();
  EXPECT_GE(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.ends_with(": Операция отменена. Попытка 1/3"); }),
            1);
}

TEST_F(DownloadQueueTest, CancelBeforeTheFirstSpawn) {
  // The cancel is set before the run, so no request reaches the server, yet the cancel event is
  // still sent once.
  ctx_.cancel().set();
  const auto result = run({serve("a.bin", "x")});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Операция отменена");
  EXPECT_EQ(ctx_.events_of<GuiEvent::UpdateCancelled>().size(), 1U);
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace launcher
