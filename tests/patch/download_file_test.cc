/*
 * Exercises download_file, which fetches one manifest entry from an HTTP test server or a local
 * source folder into a temporary file beside its target, checks it against the entry's size and
 * SHA-256, and replaces the target with it. Each test puts content and faults on TestServer, calls
 * run(), which wraps the entry in a two-file manifest and downloads index 1, then inspects the
 * outcome variant, installed bytes, requests, journal lines, GUI events and progress. SizeWatcher
 * and io_counters check that temporary files stay within their bounds and that bytes are handled
 * in one pass. Fixture state persists across runs in one test, so cases take request counts and
 * new_log_lines before and after each run.
 */
#include "patch/download_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <fstream>
#include <optional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "download_fixture.h"
#include "net/http_client.h"
#include "patch/download_check.h"
#include "patch/output_file.h"
#include "patch/zstd_decompress.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace launcher {
namespace {

using testing::DownloadContext;
using testing::Fault;
using testing::read_file;
using testing::sample_bytes;
using testing::sha256_hex;
using testing::TempDir;
using testing::TestServer;
using testing::zstd_compress;

constexpr DownloadTimings kQuick{std::chrono::milliseconds(1), std::chrono::milliseconds(1)};

// Polls the sizes of some files from its own thread and keeps the largest
// seen while the watcher lives.
class SizeWatcher {
 public:
  // The thread starts inside the initializer list; largest_ is declared before thread_, so it is
  // already zero when the thread first compares against it. The paths are moved into the lambda,
  // so the thread owns its own copy.
  explicit SizeWatcher(std::vector<std::filesystem::path> paths)
      : thread_([this, paths = std::move(paths)](std::stop_token stop) {
          while (!stop.stop_requested()) {
            for (const auto& path : paths) {
              std::error_code error;
              // The error_code overload makes a file that does not exist yet, or was already
              // renamed away, a skipped sample instead of an exception on the watcher thread.
              const auto size = std::filesystem::file_size(path, error);
              // Only the watcher thread stores largest_, so a plain compare then store cannot lose
              // a larger value; the atomic makes the read in largest() well defined.
              if (!error && size > largest_) largest_ = size;
            }
            // Sizes are sampled every 200 microseconds, so the result is the largest size seen at
            // a sample, not necessarily every size the file passed through.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
        }) {}

  // Stopping then joining makes the final value visible to the caller. Call it once: a second join
  // on the finished jthread throws std::system_error. Without a call, the jthread destructor still
  // requests stop and joins.
  uint64_t largest() {
    thread_.request_stop();
    thread_.join();
    return largest_;
  }

 private:
  std::atomic<uint64_t> largest_{0};
  std::jthread thread_;
};

// The process's own I/O counters: bytes through read calls and the number
// of write calls (socket sends of the in-process server are neither).
struct IoCounters {
  uint64_t rchar = 0;
  uint64_t syscw = 0;
};

// Reads the Linux per-process counters file as pairs of a name ending in a colon and a number;
// other names are skipped, and an unreadable file leaves both counters at zero.
IoCounters io_counters() {
  std::ifstream in("/proc/self/io");
  IoCounters counters;
  std::string name;
  uint64_t value = 0;
  while (in >> name >> value) {
    if (name == "rchar:") counters.rchar = value;
    if (name == "syscw:") counters.syscw = value;
  }
  return counters;
}

// Many frames of zeros: a few kilobytes that decode to `mib` MiB.
std::string zstd_bomb(std::size_t mib) {
  // One MiB of zeros packs into a small frame, and zstd decodes concatenated frames one after
  // another, so zstd_bomb(64) decodes to 64 MiB from a few kilobytes.
  const std::string frame = testing::zstd_compress(std::string(1024 * 1024, '\0'));
  std::string bomb;
  for (std::size_t i = 0; i < mib; ++i) bomb += frame;
  return bomb;
}

FileEntry entry_for(std::string path, std::string_view content) {
  // Size and digest describe the plain content; the other fields keep make_entry's defaults, so
  // the entry is uncompressed and has no override.
  return testing::make_entry(std::move(path), content.size(), sha256_hex(content));
}

FileEntry compressed_entry_for(std::string path, std::string_view content, std::string_view packed) {
  FileEntry entry = entry_for(std::move(path), content);
  entry.compressed = true;
  // The tests treat this as the .zst form's bound; resetting it makes the bound fall back to
  // zstd_compressed_limit of the plain size.
  entry.compressed_size = packed.size();
  return entry;
}

// Runs one download task against a source and keeps what it sent.
class DownloadFileTest : public ::testing::Test {
 protected:
  // server_ is declared before ctx_, so the server exists when its base URL becomes the context's
  // default source; "system/qx.exe" is the game client path that the permission test relies on.
  DownloadFileTest() : ctx_(server_.base_url(), 4, "system/qx.exe") {}

  DownloadOutcome run(FileEntry entry, std::string manifest_base_url = {}) {
    Manifest manifest;
    manifest.base_url = std::move(manifest_base_url);
    // The entry sits at index 1 behind another entry, so the index passed to download_file and the
    // one reported in the outcome are not simply zero.
    manifest.files = {testing::make_entry("other.bin"), std::move(entry)};
    // files_done_ starts at 2 and the total is 5, so one install reports 3 of 5. progress_ is read
    // at each call, which lets a test swap it before running.
    const DownloadRunShared shared{ctx_.context(), &manifest, "Test source", "ru", progress_, files_done_, 5, kQuick};
    return download_file(shared, 1);
  }

  std::filesystem::path target(std::string_view relative) const { return ctx_.game_folder() / relative; }

  // The journal lines sent since the previous call.
  std::vector<std::string> new_log_lines() {
    const auto lines = ctx_.log_lines();
    // Relies on the journal only growing; the lines up to seen_lines_ were returned by an earlier
    // call.
    std::vector<std::string> fresh(lines.begin() + static_cast<std::ptrdiff_t>(seen_lines_), lines.end());
    seen_lines_ = lines.size();
    return fresh;
  }

  // Files other than the installed ones left in the game folder.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    std::error_code ignored;
    // With the error_code overload, a game folder that does not exist yields no entries instead of
    // throwing.
    for (const auto& item : std::filesystem::recursive_directory_iterator(ctx_.game_folder(), ignored)) {
      const std::string name = item.path().filename().string();
      // ".download" matches both temporary forms (plain and ".download.zst"); "download.tmp"
      // matches the fallback temporary name shown in ZstVariantAndTemporaryNames.
      if (name.find(".download") != std::string::npos || name.find("download.tmp") != std::string::npos) {
        names.push_back(name);
      }
    }
    return names;
  }

  void check_resumed_files(const std::string& content);

  TestServer server_;
  DownloadContext ctx_;
  std::shared_ptr<DownloadProgress> progress_ = std::make_shared<DownloadProgress>(1'000'000);
  std::shared_ptr<std::atomic<uint32_t>> files_done_ = std::make_shared<std::atomic<uint32_t>>(2);
  std::size_t seen_lines_ = 0;
};

TEST_F(DownloadFileTest, InstallsAPlainFileAndCountsIt) {
  const std::string content = sample_bytes(5000);
  server_.put("/game/data/a.pak", content);
  std::filesystem::create_directories(target("data"));
  // An older file already sits at the target, so the test shows that it is replaced rather than
  // kept.
  std::ofstream(target("data/a.pak")) << "old version";

  const DownloadOutcome outcome = run(entry_for("data/a.pak", content));
  ASSERT_NE(outcome.get_if<DownloadOutcome::Installed>(), nullptr);
  EXPECT_EQ(outcome.get_if<DownloadOutcome::Installed>()->index, 1U);
  EXPECT_TRUE(read_file(target("data/a.pak")) == content);
  EXPECT_TRUE(leftovers().empty());

  const auto events = ctx_.take_events();
  // Expected order: FileStarted first, FileFinished second to last, FilesCount last, with any
  // other events in between.
  ASSERT_GE(events.size(), 3U);
  const auto* started = events.front().get_if<GuiEvent::FileStarted>();
  ASSERT_NE(started, nullptr);
  EXPECT_EQ(started->path, "data/a.pak");
  EXPECT_EQ(started->source_label, "Test source");
  ASSERT_NE(events[events.size() - 2].get_if<GuiEvent::FileFinished>(), nullptr);
  const auto* count = events.back().get_if<GuiEvent::FilesCount>();
  ASSERT_NE(count, nullptr);
  // files_done_ started at 2, so 3 shows that the run's shared counter was incremented rather than
  // a local one.
  EXPECT_EQ(count->done, 3) << "the counter is shared with the run";
  EXPECT_EQ(count->total, 5);
  EXPECT_EQ(files_done_->load(), 3U);
  // A clean install writes nothing to the journal.
  EXPECT_TRUE(ctx_.log_lines().empty());
}

// The manifest carries no file modes: a replaced file keeps the old one's
// permission bits (always readable by its owner); a new one gets the
// umask's default. The game client ("system/qx.exe" here) gets its execute
// bits on top: for its owner, and for whoever may read it.
TEST_F(DownloadFileTest, ReplacedFileKeepsTheOldPermissionBits) {
  // With umask 022, a file created new gets 0644, which the new.bin and other.exe cases expect.
  const mode_t saved_umask = ::umask(022);
  struct Case {
    const char* path;
    bool compressed;
    std::optional<mode_t> old_mode;
    mode_t installed_mode;
  };
  const Case cases[] = {
      {"system/qx.exe", false, 0755, 0755},
      {"system/qx.exe", true, 0644, 0755},
      {"system/qx.exe", false, 0640, 0750},
      {"system/qx.exe", false, 0600, 0700},
      {"system/qx.exe", false, std::nullopt, 0755},
      {"system/other.exe", false, std::nullopt, 0644},
      {"system/packed.exe", true, 0750, 0750},
      {"private.cfg", false, 0600, 0600},
      {"odd.bin", false, 0111, 0511},
      {"new.bin", false, std::nullopt, 0644},
  };
  // Traced cases: qx.exe at 0640 becomes 0750, with execute for its owner and for its group
  // because the group may read, and none for others who may not. odd.bin at 0111 becomes 0511
  // because owner read is added, with no execute added since it is not the client. other.exe
  // created new stays 0644.
  for (const Case& c : cases) {
    // Seeding by path length gives cases with different path lengths different content.
    const std::string content = sample_bytes(3000, static_cast<unsigned>(std::strlen(c.path)));
    const std::string packed = zstd_compress(content);
    server_.put(fmt::format("/game/{}", c.path), content);
    // Both forms are served, so only the entry's compressed flag decides which one is fetched.
    server_.put(fmt::format("/game/{}.zst", c.path), packed);
    // Removes the previous case's install, so a case without old_mode really installs a new file.
    std::filesystem::remove(target(c.path));
    if (c.old_mode) {
      std::filesystem::create_directories(target(c.path).parent_path());
      std::ofstream(target(c.path)) << "old version";
      ASSERT_EQ(::chmod(target(c.path).c_str(), *c.old_mode), 0);
    }
    const FileEntry entry = c.compressed ? compressed_entry_for(c.path, content, packed) : entry_for(c.path, content);
    ASSERT_NE(run(entry).get_if<DownloadOutcome::Installed>(), nullptr) << c.path;
    EXPECT_EQ(read_file(target(c.path)), content) << c.path;
    struct stat installed {};
    ASSERT_EQ(::stat(target(c.path).c_str(), &installed), 0);
    // The 07777 mask keeps the permission and special bits and drops the file-type bits of
    // st_mode.
    EXPECT_EQ(installed.st_mode & 07777, c.installed_mode) << c.path << std::oct << " was " << c.old_mode.value_or(0);
  }
  ::umask(saved_umask);
}

TEST_F(DownloadFileTest, CompressedFormIsFetchedAndUnpacked) {
  const std::string content = sample_bytes(300 * 1024);
  const std::string packed = zstd_compress(content);
  // Only the .zst form is served, so an install also proves that the plain path was never needed.
  server_.put("/game/big.pak.zst", packed);

  const DownloadOutcome outcome = run(compressed_entry_for("big.pak", content, packed));
  ASSERT_NE(outcome.get_if<DownloadOutcome::Installed>(), nullptr);
  EXPECT_TRUE(read_file(target("big.pak")) == content);
  EXPECT_EQ(server_.request_count("/game/big.pak"), 0);
  EXPECT_TRUE(leftovers().empty());
  const auto status = ctx_.events_of<GuiEvent::StatusText>();
  ASSERT_EQ(status.size(), 1U);
  // Exactly one status text: the unpack step, naming the source label and the file's path.
  EXPECT_EQ(status[0].text, "Распаковка с Test source: big.pak...");
}

TEST_F(DownloadFileTest, MissingCompressedFormFallsBackToThePlainFile) {
  const std::string content = sample_bytes(4000);
  server_.put("/game/a.pak", content);

  const DownloadOutcome outcome = run(compressed_entry_for("a.pak", content, "xx"));
  ASSERT_NE(outcome.get_if<DownloadOutcome::Installed>(), nullptr);
  EXPECT_TRUE(read_file(target("a.pak")) == content);
  // One request for the .zst form, which the server does not hold, then the plain file; the
  // fallback is journaled once and, with nothing to unpack, no status text follows.
  EXPECT_EQ(server_.request_count("/game/a.pak.zst"), 1);
  EXPECT_EQ(ctx_.log_lines(), std::vector<std::string>{"Сжатый файл не найден, используем обычный: a.pak"});
  EXPECT_TRUE(ctx_.events_of<GuiEvent::StatusText>().empty()) << "nothing to unpack";
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(DownloadFileTest, ThreeFailedTransfersEndInRetry) {
  const std::string content = sample_bytes(4000);
  server_.put("/game/a.pak", content);
  Fault fault;
  fault.status = 500;
  // A 500 on the .zst form is treated unlike a missing one: the plain file is never tried.
  server_.set_fault("/game/a.pak.zst", fault);

  const DownloadOutcome outcome = run(compressed_entry_for("a.pak", content, "xx"));
  const auto* retry = outcome.get_if<DownloadOutcome::Retry>();
  ASSERT_NE(retry, nullptr);
  EXPECT_EQ(retry->error, "HTTP 500 при загрузке файла");
  EXPECT_EQ(retry->index, 1U);
  // Three attempts, each a single .zst request. The journal holds only attempts one and two; the
  // third failure is reported in the Retry error.
  EXPECT_EQ(server_.request_count("/game/a.pak.zst"), 3);
  EXPECT_EQ(server_.request_count("/game/a.pak"), 0);
  EXPECT_EQ(ctx_.log_lines(), (std::vector<std::string>{"Ошибка a.pak: HTTP 500 при загрузке файла. Попытка 1/3",
                                                        "Ошибка a.pak: HTTP 500 при загрузке файла. Попытка 2/3"}));
  // A failed task creates no target file.
  EXPECT_FALSE(std::filesystem::exists(target("a.pak")));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(DownloadFileTest, WrongBytesAreNeverInstalled) {
  const std::string content = sample_bytes(4000);
  // The wrong bytes have the right length, so only the digest can reject them.
  server_.put("/game/a.pak", sample_bytes(4000, 99));
  std::filesystem::create_directories(ctx_.game_folder());
  std::ofstream(target("a.pak")) << "old version";

  const DownloadOutcome outcome = run(entry_for("a.pak", content));
  const auto* retry = outcome.get_if<DownloadOutcome::Retry>();
  ASSERT_NE(retry, nullptr);
  EXPECT_EQ(retry->error, "ошибка хеша (SHA256) после 3 попыток");
  EXPECT_EQ(read_file(target("a.pak")), "old version");
  // Every attempt requests the whole file again without a Range, since bytes that failed the
  // digest are not kept.
  EXPECT_EQ(server_.request_count("/game/a.pak"), 3) << "each attempt starts over";
  EXPECT_EQ(ctx_.log_lines(), std::vector<std::string>(3, "Ошибка хеша a.pak: повтор..."));
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(progress_->done_bytes(), 0U) << "failed attempts take their bytes back";
}

// Digests are compared as exact strings, so an upper-case copy of the right hex never matches what
// the check computes.
TEST_F(DownloadFileTest, UpperCaseDigestNeverMatches) {
  const std::string content = "abc";
  server_.put("/game/a.txt", content);
  FileEntry entry = entry_for("a.txt", content);
  for (char& c : entry.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const DownloadOutcome outcome = run(entry);
  const auto* retry = outcome.get_if<DownloadOutcome::Retry>();
  ASSERT_NE(retry, nullptr);
  EXPECT_EQ(retry->error, "ошибка хеша (SHA256) после 3 попыток");
}

TEST_F(DownloadFileTest, BrokenCompressedFormEndsInRetry) {
  const std::string content = sample_bytes(4000);
  server_.put("/game/a.pak.zst", "this is not zstd");
  const DownloadOutcome outcome = run(compressed_entry_for("a.pak", content, "this is not zstd"));
  const auto* retry = outcome.get_if<DownloadOutcome::Retry>();
  ASSERT_NE(retry, nullptr);
  // The Retry error wraps the last decoder message after the attempt count; each attempt journals
  // the same decoder message with the path.
  EXPECT_EQ(retry->error, "не удалось распаковать после 3 попыток: Ошибка распаковки Zstd: Unknown frame descriptor");
  EXPECT_EQ(ctx_.log_lines(),
            std::vector<std::string>(3, "Ошибка распаковки a.pak: Ошибка распаковки Zstd: Unknown frame descriptor"));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(DownloadFileTest, DroppedConnectionResumesInTheNextAttempt) {
  const std::string content = sample_bytes(500 * 1024, 4);
  server_.put("/game/a.pak", content);
  Fault fault;
  // The connection drops after 200 KiB sent in 16 KiB pieces; the next attempt resumes with a
  // Range, and the run still installs within its three attempts.
  fault.drop_after = 200 * 1024;
  fault.chunk_size = 16 * 1024;
  server_.set_fault("/game/a.pak", fault);

  const DownloadOutcome outcome = run(entry_for("a.pak", content));
  ASSERT_NE(outcome.get_if<DownloadOutcome::Installed>(), nullptr);
  EXPECT_TRUE(read_file(target("a.pak")) == content);
  const auto requests = server_.requests();
  ASSERT_GE(requests.size(), 2U);
  EXPECT_EQ(requests[0].headers.count("range"), 0U);
  ASSERT_EQ(requests[1].headers.count("range"), 1U);
  EXPECT_TRUE(requests[1].headers.at("range").starts_with("bytes="));
  const auto lines = ctx_.log_lines();
  ASSERT_FALSE(lines.empty());
  // The first journal line is an attempt failure for a.pak, numbered 1 of 3.
  EXPECT_TRUE(lines[0].starts_with("Ошибка a.pak: ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(". Попытка 1/3")) << lines[0];
  EXPECT_EQ(progress_->done_bytes(), content.size()) << "taken back and counted again";
}

// Three transfers cut short use up a task's attempts, but what they brought
// may still be right and stays: the file's next turn in the queue asks only
// for the rest, and no byte is fetched twice.
TEST_F(DownloadFileTest, BytesOfFailedTransfersStayForTheFilesNextTurn) {
  // Trace: each cut brings 20000 bytes, so three failed attempts keep 60000, and the next run asks
  // for bytes from 60000 on.
  constexpr std::size_t kCut = 20'000;
  const std::string content = sample_bytes(300'000, 6);
  const std::string packed = zstd_compress(content);
  // The packed form must outlast three cuts plus one byte more, so the .zst case also fails three
  // times before completing.
  ASSERT_GT(packed.size(), 4 * kCut);
  struct Case {
    FileEntry entry;
    std::string served_path;
    std::string served;
    std::string temp;
  };
  const Case cases[] = {
      {entry_for("a.pak", content), "/game/a.pak", content, "a.pak.download"},
      {compressed_entry_for("b.pak", content, packed), "/game/b.pak.zst", packed, "b.pak.download.zst"},
  };
  for (const Case& c : cases) {
    server_.put(c.served_path, c.served);
    Fault cut;
    cut.drop_after = kCut;
    cut.chunk_size = 4096;
    server_.set_fault(c.served_path, cut);
    const DownloadOutcome failed = run(c.entry);
    ASSERT_NE(failed.get_if<DownloadOutcome::Retry>(), nullptr) << c.served_path;
    // The temporary file of the served form (.download or .download.zst) holds exactly the three
    // cut prefixes, 60000 bytes.
    const std::string kept = read_file(target(c.temp));
    EXPECT_EQ(kept.size(), 3 * kCut) << c.served_path;
    EXPECT_TRUE(kept == c.served.substr(0, 3 * kCut)) << c.served_path;

    // With the faults cleared, the next run is the file's next turn and finishes from the kept
    // bytes.
    server_.clear_faults();
    const DownloadOutcome installed = run(c.entry);
    ASSERT_NE(installed.get_if<DownloadOutcome::Installed>(), nullptr) << c.served_path;
    EXPECT_TRUE(read_file(target(c.entry.path)) == content) << c.served_path;
    std::vector<std::string> ranges;
    for (const auto& request : server_.requests()) {
      if (request.path != c.served_path) continue;
      const auto range = request.headers.find("range");
      ranges.push_back(range == request.headers.end() ? "" : range->second);
    }
    // Requests for the served path across both runs: the first from byte 0, then 20000 and 40000
    // in the failed run, and 60000 in the run that completes.
    EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=20000-", "bytes=40000-", "bytes=60000-"}))
        << c.served_path;
    // The total body bytes sent equal the served size once, so no range overlapped an earlier one.
    EXPECT_EQ(server_.body_bytes_sent(c.served_path), c.served.size()) << c.served_path << ": no byte twice";
    EXPECT_TRUE(leftovers().empty()) << c.served_path;
  }
}

// Answers to the request for the bytes after the kept ones that cannot
// continue them (a 416, a 206 from another byte or without a readable
// Content-Range) have the file fetched again from its first byte in the
// same attempt; a 416 that gives the kept length as the whole length leaves
// the kept bytes to be checked as the complete file. Each case follows an
// answer cut short and installs in one run, the cut being its only failed
// attempt (or, for kept bytes that are wrong, the cut and their check). No
// temporary file grows past its bound.
TEST_F(DownloadFileTest, AnswersThatCannotContinueTheKeptBytesStartTheFileOver) {
  const std::string content = sample_bytes(300'000, 25);
  const std::string packed = zstd_compress(content);
  // Random bytes, whose ".zst" form is longer than they are.
  std::string incompressible(200'000, '\0');
  // A fixed seed gives the same noise every run; random bytes do not compress, so zstd framing
  // makes the .zst form longer than the input.
  std::mt19937 random(25);
  for (char& c : incompressible) c = static_cast<char>(random());
  const std::string packed_noise = zstd_compress(incompressible);
  // The margin of more than two bytes leaves room for past_the_size to lie strictly past the plain
  // size yet before the form's end.
  ASSERT_GT(packed_noise.size(), incompressible.size() + 2);
  // With 300000 bytes, half is 150000, the byte where the first answer is cut and the first Range
  // starts.
  const std::size_t half = content.size() / 2;
  const std::size_t packed_half = packed.size() / 2;

  // One switch set, the others off.
  const auto with = [](auto member, auto value) {
    Fault fault;
    fault.*member = std::move(value);
    return fault;
  };
  const auto cut_at = [&](std::size_t n) { return with(&Fault::drop_after, n); };
  // Announces one byte more than it sends: every byte arrives, and the
  // transfer still fails.
  const auto all_but_announced = [&](std::size_t size) {
    Fault fault = with(&Fault::drop_after, size);
    fault.extra_bytes = 1;
    return fault;
  };
  // Refuses a Range, optionally with a Content-Range value; the case names pair an empty value
  // with a 416 that has no Content-Range.
  const auto refused = [&](std::optional<std::string> content_range = std::nullopt) {
    Fault fault = with(&Fault::refuse_range, true);
    fault.content_range = std::move(content_range);
    return fault;
  };
  // Serves a Range answer from another first byte than the one requested.
  const auto served_from = [&](std::size_t first) { return with(&Fault::range_served_from, first); };
  const auto with_content_range = [&](std::string value) { return with(&Fault::content_range, std::move(value)); };
  // Ignores the Range and sends the whole body.
  const Fault whole = with(&Fault::ignore_range, true);
  Fault cut_wrong = cut_at(half);
  // The cut answer also carries a wrong byte at offset 10, so the kept half fails its check.
  cut_wrong.corrupt_at = 10;

  const auto plain = [&](std::string path) { return entry_for(std::move(path), content); };
  const auto sized = [&](std::string path) { return compressed_entry_for(std::move(path), content, packed); };
  // Clears the manifest's length of the .zst form, so its bound becomes zstd_compressed_limit of
  // the plain size.
  const auto unsized = [&](std::string path, std::string_view data, std::string_view form) {
    FileEntry entry = compressed_entry_for(std::move(path), data, form);
    entry.compressed_size.reset();
    return entry;
  };
  struct Case {
    const char* name;
    FileEntry entry;
    // What the server holds for the form that is asked for.
    std::string served;
    // The first answer (cut short), then the answer to every Range request.
    Fault first;
    std::optional<Fault> ranged;
    std::vector<std::string> ranges;
    // The failed checks of kept bytes (their journal lines).
    std::size_t wrong_digests = 0;
  };
  const std::string h = std::to_string(half);
  const std::string ph = std::to_string(packed_half);
  // The plain size plus half of the zstd overhead: past the 200000 plain bytes, yet short of the
  // form's own length.
  const std::size_t past_the_size = incompressible.size() + (packed_noise.size() - incompressible.size()) / 2;
  const std::vector<Case> cases = {
      {"416 to every Range", plain("a.pak"), content, cut_at(half), refused(), {"", "bytes=" + h + "-", ""}},
      {"416 to every Range, .zst", sized("b.pak"), packed, cut_at(packed_half), refused(),
       {"", "bytes=" + ph + "-", ""}},
      {"416 to every Range, .zst without its length", unsized("c.pak", content, packed), packed, cut_at(packed_half),
       refused(), {"", "bytes=" + ph + "-", ""}},
      {"416 without Content-Range", plain("d.pak"), content, cut_at(half), refused(""), {"", "bytes=" + h + "-", ""}},
      {"416 with another length", plain("e.pak"), content, cut_at(half),
       refused("bytes */" + std::to_string(half + 1)), {"", "bytes=" + h + "-", ""}},
      {"one byte short, then the last byte refused", plain("f.pak"), content, cut_at(content.size() - 1), refused(),
       {"", fmt::format("bytes={}-", content.size() - 1), ""}},
      // Every byte of the form arrived: the 416 past its end says so, and the
      // kept form is checked, not fetched again.
      {"every byte but the announced one, then 416 past the end, .zst without its length",
       unsized("g.pak", content, packed), packed, all_but_announced(packed.size()), std::nullopt,
       {"", fmt::format("bytes={}-", packed.size())}},
      {"every byte but the announced one, plain", plain("h.pak"), content, all_but_announced(content.size()),
       std::nullopt, {""}},
      {"every byte but the announced one, .zst", sized("i.pak"), packed, all_but_announced(packed.size()),
       std::nullopt, {""}},
      {"416 whose length is that of wrong kept bytes", plain("j.pak"), content, cut_wrong, refused("bytes */" + h),
       {"", "bytes=" + h + "-", ""}, 1},
      {"206 from an earlier byte", plain("k.pak"), content, cut_at(half), served_from(half - 1000),
       {"", "bytes=" + h + "-", ""}},
      {"206 from the first byte", plain("l.pak"), content, cut_at(half), served_from(0),
       {"", "bytes=" + h + "-", ""}},
      {"206 without Content-Range", plain("m.pak"), content, cut_at(half), with_content_range(""),
       {"", "bytes=" + h + "-", ""}},
      {"206 whose Content-Range cannot be read", plain("n.pak"), content, cut_at(half),
       with_content_range("bytes " + h + "-/" + std::to_string(content.size())), {"", "bytes=" + h + "-", ""}},
      {"200 to a Range", plain("o.pak"), content, cut_at(half), whole, {"", "bytes=" + h + "-"}},
      // Judged against its own bound, not the plain size it is longer than.
      {".zst longer than the file, cut past the file's size", unsized("p.pak", incompressible, packed_noise),
       packed_noise, cut_at(past_the_size), std::nullopt, {"", fmt::format("bytes={}-", past_the_size)}},
  };

  std::filesystem::create_directories(ctx_.game_folder());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The path the server is asked for: the entry's path under /game/, plus ".zst" for a
    // compressed entry.
    const std::string served_path = "/game/" + c.entry.path + (c.entry.compressed ? ".zst" : "");
    server_.put(served_path, c.served);
    std::atomic<int> answered{0};
    // The plan runs on the server's side for each request: the first one for this path gets
    // c.first, later Range requests get c.ranged, and the rest go unfaulted. answered is atomic
    // because requests are handled off this thread. The lambda holds c and served_path by
    // reference, so it is replaced each iteration.
    server_.set_fault_plan([&](const testing::RecordedRequest& request, std::size_t) -> std::optional<Fault> {
      if (request.path != served_path) return std::nullopt;
      if (answered++ == 0) return c.first;
      if (request.headers.contains("range")) return c.ranged;
      return std::nullopt;
    });
    // The temporary .zst form may reach compressed_size, else zstd's worst case for the plain
    // size; a plain temporary may reach the entry's size.
    const uint64_t bound =
        c.entry.compressed ? c.entry.compressed_size.value_or(zstd_compressed_limit(c.entry.size)) : c.entry.size;
    const std::filesystem::path temp = target(c.entry.path + (c.entry.compressed ? ".download.zst" : ".download"));
    // For a plain entry both watchers watch the same .download file; for a compressed one they
    // watch the .zst form and the decoded output.
    SizeWatcher packed_watcher({temp});
    SizeWatcher plain_watcher({target(c.entry.path + ".download")});
    const uint64_t counted_before = progress_->done_bytes();
    const std::size_t requests_before = server_.requests().size();

    const DownloadOutcome outcome = run(c.entry);
    EXPECT_LE(packed_watcher.largest(), bound);
    EXPECT_LE(plain_watcher.largest(), c.entry.size);
    EXPECT_NE(outcome.get_if<DownloadOutcome::Installed>(), nullptr);
    EXPECT_EQ(sha256_hex(read_file(target(c.entry.path))), c.entry.sha256);
    // Only requests made in this case, from requests_before on, are compared.
    EXPECT_EQ(testing::ranges_asked(server_.requests(), requests_before), c.ranges);
    const auto lines = new_log_lines();
    // Counts this path's attempt-failure lines, the ones carrying an attempt number.
    const auto attempts = std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.starts_with("Ошибка " + c.entry.path + ": ") && line.find(". Попытка ") != std::string::npos;
    });
    EXPECT_EQ(attempts, 1) << "only the cut answer costs an attempt";
    // Counts the digest failures of kept bytes; only the corrupted-prefix case expects one.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Ошибка хеша " + c.entry.path + ": повтор..."),
              static_cast<long>(c.wrong_digests));
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.starts_with("Ошибка распаковки"); }),
              0);
    // The file's bytes count once, also when they are taken up as a whole
    // without a request.
    EXPECT_EQ(progress_->done_bytes() - counted_before, c.served.size());
    std::optional<GuiEvent::FileProgress> last_report;
    for (const auto& report : ctx_.events_of<GuiEvent::FileProgress>()) {
      if (report.path == c.entry.path) last_report = report;
    }
    // The last progress report for this path must reach exactly 100 percent.
    EXPECT_TRUE(last_report && last_report->percent == 100.0F);
    // Only this case's temporary files are checked; names are filtered by the entry's path.
    for (const std::string& name : leftovers()) EXPECT_FALSE(name.starts_with(c.entry.path)) << name;
  }
  // Clears the plan so its references to the loop's locals are not used after they are gone.
  server_.set_fault_plan({});
}

// A temporary file that already holds the whole file is taken up without a
// request, and its bytes count in the run as if they had just arrived: the
// run's done bytes and its total percentage reach the full amount. Kept
// bytes that then prove wrong (a wrong byte, bytes past the file's bound, a
// ".zst" form that does not decode) are taken back with their attempt, and
// the file fetched again in the next one counts once.
TEST_F(DownloadFileTest, KeptCompleteFilesCountInTheRunsProgress) {
  const std::string content = sample_bytes(200'000, 26);
  const std::string packed = zstd_compress(content);
  const auto flipped = [](std::string bytes, std::size_t at) {
    bytes[at] = static_cast<char>(bytes[at] ^ 0x5A);
    return bytes;
  };
  struct Case {
    const char* name;
    FileEntry entry;
    // What the server holds for the form that is asked for, and what the
    // temporary file of that form holds before the run.
    std::string served;
    std::string kept;
    // The journal line of the check the kept bytes fail, if they do.
    std::optional<std::string> failed_check;
  };
  // A kept file that is complete and right installs with no request and no journal line; each
  // failing case costs one journal line and one fresh request from byte 0.
  const std::vector<Case> cases = {
      {"plain", entry_for("a.pak", content), content, content, std::nullopt},
      {".zst", compressed_entry_for("b.pak", content, packed), packed, packed, std::nullopt},
      {"plain with a wrong byte", entry_for("c.pak", content), content, flipped(content, 1000),
       "Ошибка хеша c.pak: повтор..."},
      {"plain longer than the file", entry_for("d.pak", content), content, content + "xyz",
       "Ошибка хеша d.pak: повтор..."},
      {".zst longer than its length", compressed_entry_for("e.pak", content, packed), packed, packed + "xyz",
       "Ошибка хеша e.pak: повтор..."},
      {".zst that does not decode", compressed_entry_for("f.pak", content, packed), packed, flipped(packed, 0),
       "Ошибка распаковки f.pak: Ошибка распаковки Zstd: Unknown frame descriptor"},
  };

  std::filesystem::create_directories(ctx_.game_folder());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string form = c.entry.compressed ? ".zst" : "";
    server_.put("/game/" + c.entry.path + form, c.served);
    // Binary mode keeps the kept bytes exactly as given; the temporary name matches the entry's
    // form.
    std::ofstream(target(c.entry.path + ".download" + form), std::ios::binary) << c.kept;
    // The run's total, as the queue counts it: this one file's form.
    progress_ = std::make_shared<DownloadProgress>(c.served.size());
    const std::size_t requests_before = server_.requests().size();

    // The progress total here is the served form's size, so done bytes and total percent are
    // checked against exactly one file.
    ASSERT_NE(run(c.entry).get_if<DownloadOutcome::Installed>(), nullptr);
    EXPECT_TRUE(read_file(target(c.entry.path)) == content);
    EXPECT_EQ(testing::ranges_asked(server_.requests(), requests_before),
              c.failed_check ? std::vector<std::string>{""} : std::vector<std::string>{});
    EXPECT_EQ(new_log_lines(), c.failed_check ? std::vector<std::string>{*c.failed_check} : std::vector<std::string>{});
    EXPECT_EQ(progress_->done_bytes(), c.served.size());
    const auto reports = ctx_.events_of<GuiEvent::Progress>();
    ASSERT_FALSE(reports.empty());
    // The last run-wide progress report reaches exactly 100 percent.
    EXPECT_EQ(reports.back().total_percent, 100.0F);
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(DownloadFileTest, CancelSeenAtTheStartRemovesTemporaryFiles) {
  const std::string content = "abc";
  std::filesystem::create_directories(ctx_.game_folder());
  // Temporary files of both forms exist before the run, and both must be gone after the
  // cancellation.
  std::ofstream(target("a.pak.download")) << "a";
  std::ofstream(target("a.pak.download.zst")) << "ab";
  ctx_.cancel().set();
  const DownloadOutcome outcome = run(compressed_entry_for("a.pak", content, "xx"));
  const auto* fatal = outcome.get_if<DownloadOutcome::Fatal>();
  ASSERT_NE(fatal, nullptr);
  EXPECT_EQ(fatal->error, "Операция отменена");
  EXPECT_TRUE(leftovers().empty());
  // A cancel already set is seen before any request is sent.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(DownloadFileTest, CancelDuringTheTransfer) {
  const std::string content = sample_bytes(400 * 1024, 8);
  server_.put("/game/a.pak", content);
  Fault fault;
  // 400 KiB in 4 KiB pieces every 10 ms takes about a second (100 pieces), leaving time to cancel
  // mid-transfer.
  fault.chunk_size = 4096;
  fault.chunk_delay = std::chrono::milliseconds(10);
  server_.set_fault("/game/a.pak", fault);
  std::jthread canceller([&](std::stop_token stop) {
    while (!stop.stop_requested() && progress_->done_bytes() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ctx_.cancel().set();
  });
  const DownloadOutcome outcome = run(entry_for("a.pak", content));
  const auto* fatal = outcome.get_if<DownloadOutcome::Fatal>();
  ASSERT_NE(fatal, nullptr);
  EXPECT_EQ(fatal->error, "Операция отменена");
  // The cancel costs one journaled attempt and ends the task as Fatal, with no second attempt.
  EXPECT_EQ(ctx_.log_lines(), std::vector<std::string>{"Ошибка a.pak: Операция отменена. Попытка 1/3"});
  EXPECT_FALSE(std::filesystem::exists(target("a.pak")));
}

TEST_F(DownloadFileTest, TargetThatCannotBeReplacedIsFatal) {
  const std::string content = "abc";
  server_.put("/game/a.pak", content);
  // A directory with a child at the target name makes the replacement fail, which is fatal rather
  // than retried.
  std::filesystem::create_directories(target("a.pak/inside"));
  const DownloadOutcome outcome = run(entry_for("a.pak", content));
  const auto* fatal = outcome.get_if<DownloadOutcome::Fatal>();
  ASSERT_NE(fatal, nullptr);
  // The message names the temporary and target paths; the system error text that follows them is
  // not compared.
  EXPECT_TRUE(fatal->error.starts_with(fmt::format("Ошибка замены файла {} -> {}: ", target("a.pak.download").string(),
                                                   target("a.pak").string())))
      << fatal->error;
}

TEST_F(DownloadFileTest, PathOutsideTheGameFolderIsFatal) {
  // A path climbing out with ".." is fatal before any request.
  const DownloadOutcome outcome = run(entry_for("../evil.exe", "x"));
  const auto* fatal = outcome.get_if<DownloadOutcome::Fatal>();
  ASSERT_NE(fatal, nullptr);
  EXPECT_EQ(fatal->error, "путь выходит за пределы каталога игры");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(DownloadFileTest, AddressesFollowOverrideThenManifestBaseThenDefault) {
  const std::string content = "payload";
  server_.put("/custom/x.bin", content);
  server_.put("/cdn/data/maps/a~b(1).pak", content);
  server_.put("/game/data/maps/a~b(1).pak", content);
  struct Case {
    const char* name;
    std::optional<std::string> url_override;
    std::string manifest_base_url;
    std::string expected_target;
  };
  const std::vector<Case> cases = {
      {"override with blanks", "  " + server_.base_url() + "/custom/x.bin \t", "", "/custom/x.bin"},
      {"manifest base, nothing encoded", std::nullopt, server_.base_url() + "/cdn/", "/cdn/data/maps/a~b(1).pak"},
      {"default, segments encoded", std::nullopt, "", "/game/data/maps/a~b%281%29.pak"},
      {"blank override and base", "  ", "  ", "/game/data/maps/a~b%281%29.pak"},
  };
  for (const Case& c : cases) {
    // Backslashes in the entry path become slashes in the address.
    FileEntry entry = entry_for("data\\maps\\a~b(1).pak", content);
    entry.url_override = c.url_override;
    const std::size_t before = server_.requests().size();
    const DownloadOutcome outcome = run(entry, c.manifest_base_url);
    EXPECT_NE(outcome.get_if<DownloadOutcome::Installed>(), nullptr) << c.name;
    const auto requests = server_.requests();
    // Each run makes exactly one request, so no fallback or retry happened.
    ASSERT_EQ(requests.size(), before + 1) << c.name;
    EXPECT_EQ(requests.back().target, c.expected_target) << c.name;
  }
}

TEST_F(DownloadFileTest, ZstWhose404BodyBreaksFallsBackToThePlainFile) {
  const std::string content = sample_bytes(4000);
  server_.put("/game/a.pak", content);
  Fault cut;
  cut.status = 404;
  // A 404 whose body is cut at byte 0 still counts as a missing .zst form, not as a failed
  // transfer.
  cut.drop_after = 0;
  server_.set_fault("/game/a.pak.zst", cut);
  ASSERT_NE(run(compressed_entry_for("a.pak", content, "xx")).get_if<DownloadOutcome::Installed>(), nullptr);
  EXPECT_EQ(read_file(target("a.pak")), content);
  EXPECT_EQ(ctx_.log_lines(), std::vector<std::string>{"Сжатый файл не найден, используем обычный: a.pak"});
}

TEST_F(DownloadFileTest, AddressesWithBlanksAreFetched) {
  const std::string content = "payload";
  server_.put("/cdn dir/a b/c.pak", content);
  server_.put("/over ride/x.bin", content);
  FileEntry by_base = entry_for("a b\\c.pak", content);
  ASSERT_NE(run(by_base, server_.base_url() + "/cdn dir/").get_if<DownloadOutcome::Installed>(), nullptr);
  // Blanks in the manifest base and in the path reach the server as %20.
  EXPECT_EQ(server_.requests().back().target, "/cdn%20dir/a%20b/c.pak");

  FileEntry by_override = entry_for("x.bin", content);
  by_override.url_override = server_.base_url() + "/over ride/x.bin";
  ASSERT_NE(run(by_override).get_if<DownloadOutcome::Installed>(), nullptr);
  EXPECT_EQ(server_.requests().back().target, "/over%20ride/x.bin");
}

// A file whose served form runs past the entry's size is stopped there: the
// temporary never grows beyond the size, and the attempt fails as a wrong
// digest does.
TEST_F(DownloadFileTest, OutputPastTheEntrysSizeIsNeverWritten) {
  const std::string content = "0123456789";
  const std::string bomb = zstd_bomb(64);
  // The plain body is 32 MiB against a 10-byte entry; the bomb decodes to 64 MiB.
  server_.put("/game/long.pak", std::string(32 * 1024 * 1024, 'x'));
  server_.put("/game/bomb.pak.zst", bomb);
  struct Case {
    const char* name;
    FileEntry entry;
  };
  const std::vector<Case> cases = {
      {"plain body", entry_for("long.pak", content)},
      // The ".zst" form within its own length: what it decodes to is stopped.
      {"decoded .zst", compressed_entry_for("bomb.pak", content, bomb)},
  };
  for (const Case& c : cases) {
    SizeWatcher watcher({target(c.entry.path + ".download")});
    const DownloadOutcome outcome = run(c.entry);
    // Neither the body nor the decoded bomb ever grows the temporary file past the entry's 10
    // bytes.
    EXPECT_LE(watcher.largest(), content.size()) << c.name;
    const auto* retry = outcome.get_if<DownloadOutcome::Retry>();
    ASSERT_NE(retry, nullptr) << c.name;
    EXPECT_EQ(retry->error, "ошибка хеша (SHA256) после 3 попыток") << c.name;
    EXPECT_EQ(new_log_lines(), std::vector<std::string>(3, "Ошибка хеша " + c.entry.path + ": повтор...")) << c.name;
    EXPECT_TRUE(leftovers().empty()) << c.name;
    EXPECT_FALSE(std::filesystem::exists(target(c.entry.path))) << c.name;
  }
}

// Skippable frames decode to nothing, so a ".zst" form followed by an endless
// run of them never fills the plain file: the form is stopped at its own
// bound (the manifest's length of it, else zstd's worst case for the plain
// size) and fails as a wrong digest does. A copy already past the bound from
// an earlier attempt is thrown away, never taken as complete.
TEST_F(DownloadFileTest, CompressedFormPastItsBoundIsNeverWritten) {
  const std::string content = sample_bytes(200 * 1024, 21);
  const std::string packed = zstd_compress(content);
  server_.put("/game/a.pak.zst", packed);
  Fault skippable_tail;
  // After the real form the server sends 64 MiB of repeated skippable frames; a 64 KiB - 8 payload
  // plus zstd's 8-byte skippable header makes each frame 64 KiB.
  skippable_tail.extra_bytes = 64u << 20;
  skippable_tail.extra_pattern = testing::zstd_skippable_frame(64 * 1024 - 8);
  server_.set_fault("/game/a.pak.zst", skippable_tail);
  FileEntry unsized = compressed_entry_for("a.pak", content, packed);
  unsized.compressed_size.reset();
  struct Case {
    const char* name;
    FileEntry entry;
    uint64_t bound;
  };
  const std::vector<Case> cases = {
      {"the manifest's length", compressed_entry_for("a.pak", content, packed), packed.size()},
      {"zstd's worst case", unsized, zstd_compressed_limit(content.size())},
  };
  for (const Case& c : cases) {
    SizeWatcher packed_watcher({target("a.pak.download.zst")});
    SizeWatcher plain_watcher({target("a.pak.download")});
    const DownloadOutcome outcome = run(c.entry);
    EXPECT_LE(packed_watcher.largest(), c.bound) << c.name;
    EXPECT_LE(plain_watcher.largest(), content.size()) << c.name;
    const auto* retry = outcome.get_if<DownloadOutcome::Retry>();
    ASSERT_NE(retry, nullptr) << c.name;
    EXPECT_EQ(retry->error, "ошибка хеша (SHA256) после 3 попыток") << c.name;
    EXPECT_EQ(new_log_lines(), std::vector<std::string>(3, "Ошибка хеша a.pak: повтор...")) << c.name;
    EXPECT_TRUE(leftovers().empty()) << c.name;
    EXPECT_FALSE(std::filesystem::exists(target("a.pak"))) << c.name;
  }

  // An earlier attempt left the form and a frame more: not resumed from.
  server_.put("/game/b.pak.zst", packed);
  std::filesystem::create_directories(ctx_.game_folder());
  // The kept form holds the packed bytes plus a 16-byte skippable frame, which is past
  // compressed_size; it costs one digest failure and is then fetched again with a single request.
  std::ofstream(target("b.pak.download.zst"), std::ios::binary) << packed << testing::zstd_skippable_frame(16);
  ASSERT_NE(run(compressed_entry_for("b.pak", content, packed)).get_if<DownloadOutcome::Installed>(), nullptr);
  EXPECT_TRUE(read_file(target("b.pak")) == content);
  EXPECT_EQ(new_log_lines(), std::vector<std::string>{"Ошибка хеша b.pak: повтор..."});
  EXPECT_EQ(server_.request_count("/game/b.pak.zst"), 1);
  EXPECT_TRUE(leftovers().empty());
}

// The bytes are hashed (and decoded) as they arrive: the temporary file is
// not read back, and it is written in large pieces.
TEST_F(DownloadFileTest, EachByteIsTouchedOnce) {
  // 8 MiB leaves enough room that a read back of the file would exceed the 1 MiB allowed for
  // rchar.
  const std::string content = sample_bytes(8 * 1024 * 1024, 11);
  const std::string packed = zstd_compress(content);
  server_.put("/game/plain.pak", content);
  server_.put("/game/packed.pak.zst", packed);
  Fault small_pieces;
  small_pieces.chunk_size = 4096;
  server_.set_fault("/game/plain.pak", small_pieces);
  // The plain form arrives in 4 KiB pieces, so few writes show that pieces are buffered before
  // being written.
  for (const FileEntry& entry : {entry_for("plain.pak", content), compressed_entry_for("packed.pak", content, packed)}) {
    const IoCounters before = io_counters();
    ASSERT_NE(run(entry).get_if<DownloadOutcome::Installed>(), nullptr) << entry.path;
    const IoCounters after = io_counters();
    EXPECT_TRUE(read_file(target(entry.path)) == content) << entry.path;
    EXPECT_LT(after.rchar - before.rchar, 1024U * 1024U) << entry.path << ": nothing read back";
    // Written 32 KiB at a time: the plain file, and for a ".zst" also the
    // compressed copy kept for resuming (the server sends 4 KiB pieces).
    const uint64_t pieces = (content.size() + OutputFile::kBufferSize - 1) / OutputFile::kBufferSize +
                            (entry.compressed ? (packed.size() + OutputFile::kBufferSize - 1) / OutputFile::kBufferSize : 0);
    EXPECT_LE(after.syscw - before.syscw, pieces + 16) << entry.path;
  }
}

// A resumed file's kept part is checked with the rest: a right prefix
// completes the file, a wrong one is caught and the next attempt starts over.
// A file large enough to be hashed beside its transfer is checked alike.
TEST_F(DownloadFileTest, ResumedFilesAreCheckedWhole) {
  // One size below and one above kBackgroundHashBytes, so both ways of hashing see a resumed
  // prefix.
  for (const uint64_t size : {uint64_t{600 * 1024}, DownloadCheck::kBackgroundHashBytes + 1'000'000}) {
    SCOPED_TRACE(size);
    check_resumed_files(sample_bytes(size, 12));
  }
}

void DownloadFileTest::check_resumed_files(const std::string& content) {
  const std::string packed = zstd_compress(content);
  server_.put("/game/a.pak", content);
  server_.put("/game/b.pak.zst", packed);
  std::filesystem::create_directories(ctx_.game_folder());
  struct Case {
    const char* name;
    FileEntry entry;
    std::string temp;
    std::string kept;
    std::size_t mismatches;
  };
  // The wrong prefix has the right length but one flipped bit at byte 10.
  std::string wrong_prefix = content.substr(0, 1000);
  wrong_prefix[10] ^= 1;
  const std::vector<Case> cases = {
      {"right prefix", entry_for("a.pak", content), "a.pak.download", content.substr(0, 1000), 0},
      {"wrong prefix", entry_for("a.pak", content), "a.pak.download", wrong_prefix, 1},
      {"half a .zst", compressed_entry_for("b.pak", content, packed), "b.pak.download.zst",
       packed.substr(0, packed.size() / 2), 0},
  };
  for (const Case& c : cases) {
    // Removes the previous case's install so each case installs afresh from its kept bytes.
    std::filesystem::remove(target(c.entry.path));
    std::ofstream(target(c.temp), std::ios::binary) << c.kept;
    const std::size_t before = server_.requests().size();
    ASSERT_NE(run(c.entry).get_if<DownloadOutcome::Installed>(), nullptr) << c.name;
    EXPECT_TRUE(read_file(target(c.entry.path)) == content) << c.name;
    const auto requests = server_.requests();
    ASSERT_GT(requests.size(), before) << c.name;
    // The first request of the run resumes right after the kept bytes; even the wrong prefix is
    // resumed, then caught by the digest, and the next attempt starts over.
    EXPECT_EQ(requests[before].headers.at("range"), fmt::format("bytes={}-", c.kept.size())) << c.name;
    const auto lines = new_log_lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Ошибка хеша " + c.entry.path + ": повтор..."),
              static_cast<long>(c.mismatches))
        << c.name;
    EXPECT_TRUE(leftovers().empty()) << c.name;
  }
}

// Links planted under the temporary names never carry the bytes elsewhere:
// each is replaced by a fresh file, and what it pointed at stays as it was.
TEST_F(DownloadFileTest, PlantedLinksAreReplacedNotFollowed) {
  const std::string content = sample_bytes(5000, 13);
  const std::string packed = zstd_compress(content);
  server_.put("/game/plain.pak", content);
  server_.put("/game/packed.pak.zst", packed);
  TempDir outside;
  std::filesystem::create_directories(ctx_.game_folder());
  struct Case {
    const char* name;
    FileEntry entry;
    std::vector<std::string> planted;
  };
  const std::vector<Case> cases = {
      {"plain", entry_for("plain.pak", content), {"plain.pak.download"}},
      {"compressed", compressed_entry_for("packed.pak", content, packed),
       {"packed.pak.download.zst", "packed.pak.download"}},
  };
  for (const Case& c : cases) {
    std::vector<std::filesystem::path> victims;
    for (const std::string& name : c.planted) {
      // One link to a file that exists (it would be appended to) and one to
      // a place that does not (it would be created).
      const auto victim = outside.write(name + ".victim", "precious");
      // A symbolic link under the temporary name points at a file outside the game folder.
      std::filesystem::create_symlink(victim, target(name));
      victims.push_back(victim);
      std::filesystem::create_symlink(outside.path() / (name + ".new"), target(name + ".dangling"));
    }
    ASSERT_NE(run(c.entry).get_if<DownloadOutcome::Installed>(), nullptr) << c.name;
    // The installed target is a regular file, not the planted link.
    EXPECT_FALSE(std::filesystem::is_symlink(target(c.entry.path))) << c.name;
    EXPECT_TRUE(read_file(target(c.entry.path)) == content) << c.name;
    for (const auto& victim : victims) EXPECT_EQ(read_file(victim), "precious") << c.name;
    const auto requests = server_.requests();
    // The last request asks for the whole file: the linked file's bytes never count as kept.
    EXPECT_EQ(requests.back().headers.count("range"), 0U) << c.name << ": nothing resumed through a link";
  }
}

// A hard link planted under a temporary name shares its file with a name
// outside the game folder. That file is never written: it is neither resumed
// from (with a server that honours Range) nor emptied and refilled (with
// one that ignores it), and the game file comes from the source alone.
TEST_F(DownloadFileTest, PlantedHardLinksAreNeverWrittenThrough) {
  const std::string content = sample_bytes(300'000, 24);
  const std::string packed = zstd_compress(content);
  server_.put("/game/data/big.bin", content);
  server_.put("/game/data/packed.bin.zst", packed);
  TempDir outside;
  std::filesystem::create_directories(target("data"));
  struct Case {
    const char* name;
    FileEntry entry;
    std::vector<std::string> planted;
    bool ignore_range;
  };
  const FileEntry plain = entry_for("data/big.bin", content);
  const FileEntry compressed = compressed_entry_for("data/packed.bin", content, packed);
  const std::vector<std::string> plain_names = {"data/big.bin.download"};
  const std::vector<std::string> packed_names = {"data/packed.bin.download.zst", "data/packed.bin.download"};
  const std::vector<Case> cases = {
      {"plain, Range honoured", plain, plain_names, false},
      {"plain, Range ignored", plain, plain_names, true},
      {"compressed, Range honoured", compressed, packed_names, false},
      {"compressed, Range ignored", compressed, packed_names, true},
  };
  for (const Case& c : cases) {
    server_.clear_faults();
    if (c.ignore_range) {
      Fault whole;
      whole.ignore_range = true;
      server_.set_fault("/game/data/big.bin", whole);
      server_.set_fault("/game/data/packed.bin.zst", whole);
    }
    std::filesystem::remove(target(c.entry.path));
    std::vector<std::filesystem::path> victims;
    for (const std::string& name : c.planted) {
      // Each victim gets a name from its index and 13 bytes of content.
      victims.push_back(outside.write(std::to_string(victims.size()) + "-VICTIM", "precious data"));
      // A hard link under the temporary name shares the victim's file with the game folder.
      std::filesystem::create_hard_link(victims.back(), target(name));
    }
    const std::size_t before = server_.requests().size();
    ASSERT_NE(run(c.entry).get_if<DownloadOutcome::Installed>(), nullptr) << c.name;
    EXPECT_TRUE(read_file(target(c.entry.path)) == content) << c.name;
    for (const auto& victim : victims) {
      // Size, bytes and a link count back at 1 show that the victim was never written and that its
      // game-folder name was taken away.
      EXPECT_EQ(std::filesystem::file_size(victim), 13U) << c.name;
      EXPECT_TRUE(read_file(victim) == "precious data") << c.name;
      EXPECT_EQ(std::filesystem::hard_link_count(victim), 1U) << c.name;
    }
    const auto requests = server_.requests();
    for (std::size_t i = before; i < requests.size(); ++i) {
      // No request of this run carries a Range, since the linked file's bytes are never resumed
      // from.
      EXPECT_EQ(requests[i].headers.count("range"), 0U) << c.name << ": resumed from the other file's bytes";
    }
    EXPECT_TRUE(leftovers().empty()) << c.name;
  }
}

TEST_F(DownloadFileTest, PipeUnderTheTemporaryNameDoesNotHang) {
  const std::string content = sample_bytes(3000, 14);
  server_.put("/game/a.pak", content);
  std::filesystem::create_directories(ctx_.game_folder());
  // A pipe at the temporary name; the install must still finish instead of blocking on it.
  ASSERT_EQ(::mkfifo(target("a.pak.download").c_str(), 0600), 0);
  ASSERT_NE(run(entry_for("a.pak", content)).get_if<DownloadOutcome::Installed>(), nullptr);
  EXPECT_EQ(read_file(target("a.pak")), content);
}

// A folder of the game that the player moved elsewhere and linked back.
TEST_F(DownloadFileTest, FolderLinksOnTheWayAreFollowed) {
  const std::string content = sample_bytes(3000, 15);
  server_.put("/game/maps/a.pak", content);
  TempDir elsewhere;
  std::filesystem::create_directories(ctx_.game_folder());
  // A folder of the game that is a symbolic link: the file is written through it, and the link
  // itself stays.
  std::filesystem::create_directory_symlink(elsewhere.path(), target("maps"));
  ASSERT_NE(run(entry_for("maps/a.pak", content)).get_if<DownloadOutcome::Installed>(), nullptr);
  EXPECT_TRUE(std::filesystem::is_symlink(target("maps")));
  EXPECT_EQ(read_file(elsewhere.path() / "a.pak"), content);
}

TEST(DownloadAddressTest, RemoteFileUrl) {
  // The address as built (shown in messages) and as requested.
  struct Case {
    std::optional<std::string> url_override;
    std::string manifest_base_url;
    std::string source;
    std::string path;
    std::string built;
    std::string requested;
  };
  // Cases show the override trimmed, a manifest base joined to the path raw with only the
  // requested form encoding blanks, a leading blank kept in the built address but not the
  // requested one, an existing %20 left as is, and under the default /game/ path non-ASCII bytes
  // and "!" percent-encoded while "~-._" and an empty segment stay.
  const std::vector<Case> cases = {
      {" https://cdn/x.bin ", "https://base", "https://src", "a", "https://cdn/x.bin", "https://cdn/x.bin"},
      {" https://cdn/a b.bin ", "", "https://src", "a", "https://cdn/a b.bin", "https://cdn/a%20b.bin"},
      {std::nullopt, "https://base/", "https://src", "/a b\\c", "https://base/a b/c", "https://base/a%20b/c"},
      {std::nullopt, " https://base/my files", "https://src", "a%20b", " https://base/my files/a%20b",
       "https://base/my%20files/a%20b"},
      {std::nullopt, " ", "https://src/", "data\\maps\\a b.pak", "https://src/game/data/maps/a%20b.pak",
       "https://src/game/data/maps/a%20b.pak"},
      {std::nullopt, "", "https://src", "Текстуры/a b.pak",
       "https://src/game/%D0%A2%D0%B5%D0%BA%D1%81%D1%82%D1%83%D1%80%D1%8B/a%20b.pak",
       "https://src/game/%D0%A2%D0%B5%D0%BA%D1%81%D1%82%D1%83%D1%80%D1%8B/a%20b.pak"},
      {std::nullopt, "", "https://src", "a//b~-._!", "https://src/game/a//b~-._%21", "https://src/game/a//b~-._%21"},
  };
  for (const Case& c : cases) {
    FileEntry entry = testing::make_entry(c.path);
    entry.url_override = c.url_override;
    const std::string built = remote_file_url(entry, c.manifest_base_url, c.source);
    EXPECT_EQ(built, c.built) << c.path;
    EXPECT_EQ(net::request_address(built), c.requested) << c.path;
  }
}

TEST(DownloadAddressTest, ZstVariantAndTemporaryNames) {
  // ".zst" is appended unless the address already ends in lower-case ".zst"; the address with a
  // blank after ".zst" is returned unchanged, and ".ZST" still gets the suffix.
  EXPECT_EQ(zst_variant_url("https://x/a.pak"), "https://x/a.pak.zst");
  EXPECT_EQ(zst_variant_url("https://x/a.zst "), "https://x/a.zst ");
  EXPECT_EQ(zst_variant_url("https://x/a.ZST"), "https://x/a.ZST.zst");
  EXPECT_EQ(temp_download_path("/g/data/a.pak"), std::filesystem::path("/g/data/a.pak.download"));
  EXPECT_EQ(temp_download_zst_path("/g/data/a.pak"), std::filesystem::path("/g/data/a.pak.download.zst"));
  // For the name made of two raw bytes, both temporary names fall back to download.tmp in the same
  // folder.
  EXPECT_EQ(temp_download_path("/g/\xff\xfe.pak"), std::filesystem::path("/g/download.tmp"));
  EXPECT_EQ(temp_download_zst_path("/g/\xff\xfe.pak"), std::filesystem::path("/g/download.tmp.zst"));
}

// A local folder as the source.
class LocalDownloadTest : public DownloadFileTest {
 protected:
  // The source becomes a local folder path, so files are read from <folder>/game/<path>.
  LocalDownloadTest() { ctx_.context()->current_source->set_base_url(source_.path().string()); }
  TempDir source_;
};

TEST_F(LocalDownloadTest, CompressedEntryTakesTheZstBesideTheFile) {
  const std::string content = sample_bytes(1500 * 1024, 6);
  const std::string packed = zstd_compress(content);
  // The plain copy holds other bytes, so taking it instead of the .zst would fail the digest.
  source_.write("game/a.pak", "plain copy that must not be used");
  source_.write("game/a.pak.zst", packed);

  ASSERT_NE(run(compressed_entry_for("a.pak", content, packed)).get_if<DownloadOutcome::Installed>(), nullptr);
  EXPECT_TRUE(read_file(target("a.pak")) == content);
  EXPECT_EQ(ctx_.events_of<GuiEvent::StatusText>().size(), 1U);
  EXPECT_TRUE(leftovers().empty());
  const auto reports = ctx_.events_of<GuiEvent::FileProgress>();
  ASSERT_FALSE(reports.empty());
  // The last per-file progress report for the copy reaches 100 percent.
  EXPECT_FLOAT_EQ(reports.back().percent, 100.0F);
}

TEST_F(LocalDownloadTest, PlainEntryCopiesThePlainFileEvenWithAZstBeside) {
  const std::string content = sample_bytes(2000);
  source_.write("game/sub/a.pak", content);
  // A .zst of other bytes beside the plain file is ignored for a plain entry: no unpack status,
  // and done bytes equal the plain size.
  source_.write("game/sub/a.pak.zst", zstd_compress("other"));
  ASSERT_NE(run(entry_for("sub\\a.pak", content)).get_if<DownloadOutcome::Installed>(), nullptr);
  EXPECT_EQ(read_file(target("sub/a.pak")), content);
  EXPECT_TRUE(ctx_.events_of<GuiEvent::StatusText>().empty());
  EXPECT_EQ(progress_->done_bytes(), content.size());
}

TEST_F(LocalDownloadTest, MissingSourceFileEndsInRetry) {
  const DownloadOutcome outcome = run(entry_for("absent.pak", "x"));
  const auto* retry = outcome.get_if<DownloadOutcome::Retry>();
  ASSERT_NE(retry, nullptr);
  const std::string source = (source_.path() / "game" / "absent.pak").string();
  // The error carries the source path and the system's error text; the journal holds the first two
  // attempts, the third being in the Retry.
  EXPECT_EQ(retry->error, "Ошибка чтения локального файла " + source + ": No such file or directory");
  EXPECT_EQ(ctx_.log_lines().size(), 2U);
}

// A source file that is a link to a device (one that blocks every read, one
// that never ends) or a pipe is refused at once, attempt after attempt.
TEST_F(LocalDownloadTest, ASourceFileThatIsNoRegularFileIsRefused) {
  std::filesystem::create_directories(source_.path() / "game");
  // The device links and the pipe stand for sources whose reads block or never end; each is
  // refused without being read.
  std::filesystem::create_symlink("/dev/ptmx", source_.path() / "game" / "terminal.pak");
  std::filesystem::create_symlink("/dev/zero", source_.path() / "game" / "endless.pak");
  ASSERT_EQ(::mkfifo((source_.path() / "game" / "pipe.pak").c_str(), 0600), 0);
  for (const char* name : {"terminal.pak", "endless.pak", "pipe.pak"}) {
    const DownloadOutcome outcome = run(entry_for(name, "content"));
    const auto* retry = outcome.get_if<DownloadOutcome::Retry>();
    ASSERT_NE(retry, nullptr) << name;
    EXPECT_EQ(retry->error, fmt::format("Ошибка чтения локального файла {}: not a regular file",
                                        (source_.path() / "game" / name).string()));
  }
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(LocalDownloadTest, CopiesNeverWriteThroughLinksNorPastTheSize) {
  const std::string content = sample_bytes(4000, 16);
  source_.write("game/a.pak", content);
  source_.write("game/bomb.pak.zst", zstd_bomb(64));
  TempDir outside;
  const auto victim = outside.write("victim", "precious");
  std::filesystem::create_directories(ctx_.game_folder());
  std::filesystem::create_symlink(victim, target("a.pak.download"));
  ASSERT_NE(run(entry_for("a.pak", content)).get_if<DownloadOutcome::Installed>(), nullptr);
  EXPECT_EQ(read_file(target("a.pak")), content);
  EXPECT_EQ(read_file(victim), "precious");
  // Nor through a hard link: the copy goes to a fresh file of its own.
  std::filesystem::create_hard_link(victim, target("a.pak.download"));
  std::filesystem::remove(target("a.pak"));
  ASSERT_NE(run(entry_for("a.pak", content)).get_if<DownloadOutcome::Installed>(), nullptr);
  EXPECT_TRUE(read_file(target("a.pak")) == content);
  EXPECT_EQ(std::filesystem::file_size(victim), 8U);

  SizeWatcher watcher({target("bomb.pak.download")});
  // The local bomb, like the served one, never grows the decoded temporary past the 10-byte entry.
  const DownloadOutcome outcome = run(compressed_entry_for("bomb.pak", "0123456789", zstd_bomb(64)));
  EXPECT_LE(watcher.largest(), 10U);
  const auto* retry = outcome.get_if<DownloadOutcome::Retry>();
  ASSERT_NE(retry, nullptr);
  EXPECT_EQ(retry->error, "ошибка хеша (SHA256) после 3 попыток");
  EXPECT_TRUE(leftovers().empty());
}

// A ".zst" in the source folder is bound as one from a mirror.
TEST_F(LocalDownloadTest, CompressedFormPastItsBoundIsRefused) {
  const std::string content = sample_bytes(200 * 1024, 22);
  const std::string packed = zstd_compress(content);
  FileEntry unsized = compressed_entry_for("b.pak", content, packed);
  unsized.compressed_size.reset();
  struct Case {
    const char* name;
    FileEntry entry;
    std::size_t tail;
  };
  const std::vector<Case> cases = {
      {"the manifest's length", compressed_entry_for("a.pak", content, packed), 16},
      {"zstd's worst case", unsized, static_cast<std::size_t>(zstd_compressed_limit(content.size()))},
  };
  for (const Case& c : cases) {
    source_.write("game/" + c.entry.path + ".zst", packed + testing::zstd_skippable_frame(c.tail));
    const DownloadOutcome outcome = run(c.entry);
    const auto* retry = outcome.get_if<DownloadOutcome::Retry>();
    ASSERT_NE(retry, nullptr) << c.name;
    EXPECT_EQ(retry->error, "ошибка хеша (SHA256) после 3 попыток") << c.name;
    EXPECT_FALSE(std::filesystem::exists(target(c.entry.path))) << c.name;
    EXPECT_TRUE(leftovers().empty()) << c.name;
  }
}

TEST_F(LocalDownloadTest, OverrideResolvedUnderTheFolder) {
  const std::string content = "from override";
  source_.write("files/x.bin", content);
  FileEntry entry = entry_for("a.bin", content);
  // The override's host is not used: its path, files/x.bin, is resolved under the source folder.
  entry.url_override = " https://example.invalid/files/x.bin ";
  ASSERT_NE(run(entry).get_if<DownloadOutcome::Installed>(), nullptr);
  EXPECT_EQ(read_file(target("a.bin")), content);
}

}  // namespace
}  // namespace launcher
