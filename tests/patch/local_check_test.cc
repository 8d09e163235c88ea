/*
 * Tests verify_local_files, which checks game files against manifest entries and returns the
 * indices of those to download. A quick check trusts a per-user cache of size, whole-second
 * modification time and digest; a full check hashes every file on a pool sized by hash_worker_cap.
 * The fixture points LOCALAPPDATA and APPDATA at a temp folder so the cache file lands there. It
 * builds contexts whose events describe turns into text, and writes game files dated a hundred
 * days back. Tests cover the order of status, progress and log events, which cache entries are
 * kept, dropped or refreshed, when the cache file is rewritten, and that errors and cancellation
 * leave it as it was.
 */
#include "patch/local_check.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/hashing.h"
#include "core/runtime.h"
#include "download_fixture.h"
#include "patch/file_state_cache.h"
#include "support/temp_dir.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::read_file;

// The status lines name kSourceLabel: the label of the update source whose URL is this one without
// the trailing slash, not the first source listed.
constexpr const char* kSourceUrl = "http://127.0.0.1:9/";
constexpr const char* kSourceLabel = "Test mirror";

// Renders each event as one line of text. Progress shows file and total percent with two decimals;
// any other kind shows by tag, so an unexpected event still appears in a failure message.
std::string describe(const GuiEvent& event) {
  if (const auto* status = event.get_if<GuiEvent::StatusText>()) return "status: " + status->text;
  if (const auto* log = event.get_if<GuiEvent::LogLine>()) return "log: " + log->text;
  if (const auto* progress = event.get_if<GuiEvent::Progress>()) {
    return fmt::format("progress: {:.2f} {:.2f}", progress->file_percent, progress->total_percent);
  }
  return fmt::format("event {}", event.tag());
}

// Whole seconds since the epoch, the unit of the cache's modified_unix_sec; duration_cast drops
// the fraction.
uint64_t mtime_seconds(const fs::path& path) {
  const auto since_epoch = std::chrono::file_clock::to_sys(fs::last_write_time(path)).time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

// Only path, size and digest are set; fields such as compressed keep their defaults.
FileEntry entry(std::string path, uint64_t size, std::string sha256) {
  FileEntry result;
  result.path = std::move(path);
  result.size = size;
  result.sha256 = std::move(sha256);
  return result;
}

// The expected status line for a file being checked, with the source label in it.
std::string checking(const std::string& path) { return fmt::format("status: Checking from {}: {}...", kSourceLabel, path); }

// A game folder, a per-user folder for the cache and a context whose events
// the test reads back.
class LocalCheckTest : public ::testing::Test {
 protected:
  // The third argument 1 overwrites any value already set; cache_path() lies under the
  // LOCALAPPDATA folder given here.
  void SetUp() override {
    ::setenv("LOCALAPPDATA", appdata_.path().c_str(), 1);
    ::setenv("APPDATA", (appdata_.path() / "roaming").c_str(), 1);
  }

  PatcherContext make_context(bool cache_in_appdata = true, std::string language = "en",
                              std::size_t event_capacity = 0) {
    // Each call replaces events_, so take_events reads only the newest context's events. A
    // capacity of 1 is what lets the cancel test hold the check back.
    auto [events, receiver] = make_channel<GuiEvent>(event_capacity);
    events_ = std::move(receiver);
    LauncherSettings settings;
    settings.cache_in_appdata = cache_in_appdata;
    settings.language = std::move(language);
    auto record = testing::make_context_record(std::move(events), game_.path(), kSourceUrl, std::move(settings));
    record->update_sources = std::make_shared<const std::vector<UpdateSource>>(
        std::vector<UpdateSource>{{"Other", "https://other.example"}, {kSourceLabel, "http://127.0.0.1:9"}});
    // Shares the record's cancel flag so a test can cancel a check before it starts or while it
    // runs.
    cancel_ = record->cancel;
    return record;
  }

  // Writes a game file and returns its manifest entry. Like the files of an
  // installed game, it was last changed long before any check.
  FileEntry add_file(const std::string& path, const std::string& content) {
    const auto full = game_.write(path, content);
    // A time a hundred days old is far from the second in which the check records the entry, so a
    // later quick check trusts the entry (see
    // AnEntryRecordedInTheSecondOfTheFilesLastChangeIsNotTrusted).
    fs::last_write_time(full, fs::file_time_type::clock::now() - std::chrono::hours(24 * 100));
    auto digest = sha256_file(full);
    EXPECT_TRUE(digest);
    return entry(path, content.size(), digest.value_or(""));
  }

  fs::path game_file(const std::string& path) const { return game_.path() / path; }

  // Replaces a file's bytes with others of the same length and puts the old
  // modification time back, so only reading the contents can tell.
  void swap_contents_keeping_metadata(const std::string& path, const std::string& content) {
    const auto full = game_file(path);
    const auto modified = fs::last_write_time(full);
    // Same length is required, so the size cannot give the change away either.
    ASSERT_EQ(fs::file_size(full), content.size());
    game_.write(path, content);
    fs::last_write_time(full, modified);
  }

  std::vector<std::string> take_events() {
    std::vector<std::string> texts;
    while (auto event = events_.try_receive()) texts.push_back(describe(*event));
    return texts;
  }

  fs::path cache_path() const { return appdata_.path() / "DovrikLauncher" / "file_state_cache.json"; }

  FileStateCache saved_cache() const {
    // On a parse failure the test is marked failed and an empty cache is returned, so the checks
    // that follow still run.
    auto cache = parse_file_state_cache(read_file(cache_path()));
    EXPECT_TRUE(cache) << cache.error();
    return cache.value_or(FileStateCache{});
  }

  void write_cache(const FileStateCache& cache) const { ASSERT_TRUE(save_file_state_cache(cache_path(), cache)); }

  static std::vector<std::string> paths_of(const Manifest& manifest, const std::vector<uint64_t>& indices) {
    std::vector<std::string> paths;
    // at() throws on an index past the manifest, instead of reading out of range.
    for (const uint64_t index : indices) paths.push_back(manifest.files.at(index).path);
    return paths;
  }

  testing::TempDir game_;
  testing::TempDir appdata_;
  GuiEventReceiver events_;
  std::shared_ptr<CancelFlag> cancel_;
};

TEST(HashWorkerCapTest, FollowsTheProcessorTable) {
  struct Case {
    unsigned processors;
    unsigned cap;
  };
  // The pairs give the steps: 1–2 processors → 1 worker, 3–4 → 2, 5–8 → 4, 9–12 → 6, 13–16 → 8,
  // 17–24 → 10, 25 and up → 12. 0 (count unknown) → 2.
  const std::vector<Case> cases = {{0, 2},  {1, 1},  {2, 1},  {3, 2},  {4, 2},   {5, 4},   {8, 4},  {9, 6},
                                   {12, 6}, {13, 8}, {16, 8}, {17, 10}, {24, 10}, {25, 12}, {256, 12}};
  for (const auto& c : cases) EXPECT_EQ(hash_worker_cap(c.processors), c.cap) << c.processors << " processors";
}

TEST_F(LocalCheckTest, EmptyManifestSendsNothingAndLeavesTheCacheAlone) {
  auto context = make_context();
  for (const bool full : {false, true}) {
    auto result = verify_local_files(context, Manifest{}, full);
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->empty());
  }
  EXPECT_TRUE(take_events().empty());
  // Nothing is checked, so the cache folder is never even made.
  EXPECT_FALSE(fs::exists(cache_path().parent_path()));
}

TEST_F(LocalCheckTest, QuickCheckReportsEveryStepInOrder) {
  Manifest manifest;
  manifest.files.push_back(add_file("data/ok.bin", "fine"));
  manifest.files.push_back(entry("data/missing.bin", 3000, std::string(64, '0')));
  manifest.files.back().compressed = true;
  manifest.files.back().compressed_size = 1000;
  auto wrong = add_file("wrong.bin", "abc");
  wrong.sha256 = std::string(64, 'f');
  wrong.compressed = true;  // no compressed size: the plain size counts
  manifest.files.push_back(wrong);

  auto result = verify_local_files(make_context(), manifest, false);
  ASSERT_TRUE(result) << result.error();
  EXPECT_THAT(paths_of(manifest, *result), ElementsAre("data/missing.bin", "wrong.bin"));
  EXPECT_EQ(*result, (std::vector<uint64_t>{1, 2}));
  // Each file's progress is its position over three files (33.33, 66.67, 100), and total_percent
  // stays 0. The 1003 B counts 1000 for the missing file's compressed size and 3 for wrong.bin,
  // which is compressed but has no compressed size.
  EXPECT_THAT(take_events(), ElementsAre(checking("data/ok.bin"), "progress: 33.33 0.00",
                                         checking("data/missing.bin"), "progress: 66.67 0.00",
                                         checking("wrong.bin"), "progress: 100.00 0.00",
                                         "status: Требуется обновление: 2 файлов (1003 B)",
                                         "log: К загрузке: 2 файлов, 1003 B"));
}

TEST_F(LocalCheckTest, FullCheckOnOneWorkerReportsEveryStepInOrder) {
  Manifest manifest;
  manifest.files.push_back(add_file("a.bin", "first"));
  manifest.files.push_back(entry("gone.bin", 2048, std::string(64, '0')));
  manifest.files.push_back(add_file("c.bin", "third"));

  // Two processors give a cap of 1 worker. Each hashed file gets two checking lines, when taken
  // and when done; the missing gone.bin gets one. 2048 bytes is shown as 2.00 KB.
  auto result = verify_local_files(make_context(), manifest, true, /*processors=*/2);
  ASSERT_TRUE(result) << result.error();
  EXPECT_THAT(paths_of(manifest, *result), ElementsAre("gone.bin"));
  EXPECT_THAT(take_events(),
              ElementsAre("log: Full Check: локальная проверка SHA256 в 1 поток(ов)", checking("a.bin"),
                          checking("a.bin"), "progress: 33.33 0.00", checking("gone.bin"), "progress: 66.67 0.00",
                          checking("c.bin"), checking("c.bin"), "progress: 100.00 0.00",
                          "status: Требуется обновление: 1 файлов (2.00 KB)", "log: К загрузке: 1 файлов, 2.00 KB"));
}

TEST_F(LocalCheckTest, FullCheckOnSeveralWorkersKeepsEachFilesEventsInOrder) {
  Manifest manifest;
  for (int i = 0; i < 60; ++i) {
    // Every seventh file from index 3 is only in the manifest, with size 10; the others hold i*300
    // bytes, which is never 10.
    if (i % 7 == 3) {
      manifest.files.push_back(entry(fmt::format("m/{}.bin", i), 10, std::string(64, '0')));  // missing
    } else {
      manifest.files.push_back(add_file(fmt::format("m/{}.bin", i), std::string(static_cast<std::size_t>(i) * 300, 'x')));
    }
  }
  manifest.files[10].sha256 = std::string(64, 'f');
  auto result = verify_local_files(make_context(), manifest, true, /*processors=*/16);
  ASSERT_TRUE(result) << result.error();
  std::vector<std::string> expected_listed;
  for (const auto& file : manifest.files) {
    if (file.size == 10 || file.path == "m/10.bin") expected_listed.push_back(file.path);
  }
  EXPECT_EQ(paths_of(manifest, *result), expected_listed);

  const auto events = take_events();
  // 16 processors map to 8 workers in the table.
  ASSERT_EQ(events.front(), "log: Full Check: локальная проверка SHA256 в 8 поток(ов)");
  // Per file: the status line when it is taken, for a hashed file a second
  // one when it is done, and one progress after that. Files are taken in
  // manifest order and the progress only grows.
  std::vector<int> status_lines(manifest.files.size(), 0);
  std::size_t taken = 0;
  int progress_count = 0;
  float last_percent = 0;
  for (const auto& event : events) {
    if (event.starts_with("progress: ")) {
      const float percent = std::stof(event.substr(10));
      EXPECT_GT(percent, last_percent) << event;
      last_percent = percent;
      ++progress_count;
      continue;
    }
    for (std::size_t i = 0; i < manifest.files.size(); ++i) {
      if (event != checking(manifest.files[i].path)) continue;
      // Only a file's first checking line is tied to the order files are taken; its second line
      // can come at any point, since workers finish out of order.
      if (++status_lines[i] == 1) {
        EXPECT_EQ(i, taken) << "taken out of order: " << event;
        ++taken;
      }
    }
  }
  EXPECT_EQ(taken, manifest.files.size());
  EXPECT_EQ(progress_count, static_cast<int>(manifest.files.size()));
  EXPECT_EQ(last_percent, 100.0F);
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    EXPECT_EQ(status_lines[i], manifest.files[i].size == 10 ? 1 : 2) << manifest.files[i].path;
  }
  // Every file that was not listed is remembered in the cache.
  EXPECT_EQ(saved_cache().entries.size(), manifest.files.size() - expected_listed.size());
}

TEST_F(LocalCheckTest, StatusLineUsesThePlayersLanguage) {
  Manifest manifest;
  manifest.files.push_back(add_file("a.bin", "x"));
  ASSERT_TRUE(verify_local_files(make_context(true, "ru"), manifest, false));
  EXPECT_THAT(take_events(), ElementsAre("status: Проверка с Test mirror: a.bin...", "progress: 100.00 0.00",
                                         "status: Все файлы актуальны"));
}

TEST_F(LocalCheckTest, FullCheckUsesTheWorkerTable) {
  struct Case {
    unsigned processors;
    std::size_t files;
    int workers;
  };
  // The workers are the cap for the processors, but never more than the files. With 6 processors
  // (cap 4), 3 files give 3 workers and 100 files give 4. With 0 processors (cap 2) 5 files give
  // 2, and with 32 processors (cap 12) 20 files give 12.
  const std::vector<Case> cases = {{6, 3, 3}, {6, 100, 4}, {0, 5, 2}, {1, 5, 1}, {32, 20, 12}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} processors, {} files", c.processors, c.files));
    // Paths repeat across cases and entries of files not in the manifest are kept, so without this
    // earlier cases' entries would spoil the count below.
    fs::remove(cache_path());
    Manifest manifest;
    for (std::size_t i = 0; i < c.files; ++i) {
      manifest.files.push_back(add_file(fmt::format("f/{}.bin", i), fmt::format("content {}", i % 7)));
    }
    manifest.files[1].sha256 = std::string(64, 'e');
    auto result = verify_local_files(make_context(), manifest, true, c.processors);
    ASSERT_TRUE(result) << result.error();
    EXPECT_THAT(paths_of(manifest, *result), ElementsAre("f/1.bin"));
    const auto events = take_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), fmt::format("log: Full Check: локальная проверка SHA256 в {} поток(ов)", c.workers));
    // Two status lines per hashed file, one per pending-without-hash, one progress per file.
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const auto& e) { return e.starts_with("progress"); }),
              static_cast<long>(c.files));
    // The last progress is followed by a status line and a log line, because one file is listed.
    EXPECT_EQ(events[events.size() - 3], "progress: 100.00 0.00");
    EXPECT_EQ(saved_cache().entries.size(), c.files - 1);
  }
}

TEST_F(LocalCheckTest, QuickCheckTrustsTheCacheWithoutReadingFilesAndFullCheckDoesNot) {
  Manifest manifest;
  manifest.files.push_back(add_file("data/a.bin", "alpha"));
  manifest.files.push_back(add_file("data/b.bin", "bravo"));
  auto context = make_context();

  // The first check hashes both files and remembers them.
  ASSERT_TRUE(verify_local_files(context, manifest, false));
  FileStateCache first = saved_cache();
  ASSERT_EQ(first.entries.size(), 2u);
  EXPECT_EQ(first.entries.at("data/a.bin").sha256, manifest.files[0].sha256);
  EXPECT_EQ(first.entries.at("data/a.bin").size, 5u);
  EXPECT_EQ(first.entries.at("data/a.bin").modified_unix_sec, mtime_seconds(game_file("data/a.bin")));

  // Age the entries so a refresh would show, then corrupt a file behind the
  // cache's back: only a check that reads contents can notice.
  for (auto& [path, state] : first.entries) state.last_seen_unix_sec = unix_now_seconds() - 86'400;
  write_cache(first);
  swap_contents_keeping_metadata("data/a.bin", "ALPHA");
  take_events();

  auto quick = verify_local_files(context, manifest, false);
  ASSERT_TRUE(quick) << quick.error();
  EXPECT_TRUE(quick->empty());
  EXPECT_EQ(take_events().back(), "status: Все файлы актуальны");
  EXPECT_EQ(saved_cache(), first) << "cache hits keep their entries unchanged";

  auto full = verify_local_files(context, manifest, true, 4);
  ASSERT_TRUE(full) << full.error();
  EXPECT_THAT(paths_of(manifest, *full), ElementsAre("data/a.bin"));
  const FileStateCache after_full = saved_cache();
  // The full check hashes the altered file, lists it and drops its entry, and refreshes the entry
  // of the file that still matches.
  EXPECT_FALSE(after_full.entries.contains("data/a.bin"));
  EXPECT_GT(after_full.entries.at("data/b.bin").last_seen_unix_sec, first.entries.at("data/b.bin").last_seen_unix_sec)
      << "the full check refreshes what it hashed";
}

TEST_F(LocalCheckTest, CacheFileIsRewrittenOnlyWhenItWouldChange) {
  Manifest manifest;
  manifest.files.push_back(add_file("a.bin", "alpha"));
  manifest.files.push_back(add_file("b.bin", "bravo"));
  auto context = make_context();
  ASSERT_TRUE(verify_local_files(context, manifest, false));
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
  // Exact equality with old_time shows the cache file was not written since the test set its time.
  const auto untouched = [&] { return fs::last_write_time(cache_path()) == old_time; };

  // Every file a cache hit: the file already holds this cache.
  fs::last_write_time(cache_path(), old_time);
  ASSERT_TRUE(verify_local_files(context, manifest, false));
  EXPECT_TRUE(untouched());

  // The same entries in another layout are written again in the usual one.
  const std::string usual = read_file(cache_path());
  // The same entries plus a trailing newline: the check compares the text it would write, not just
  // the entries, and writes the usual layout back.
  std::ofstream(cache_path(), std::ios::binary | std::ios::trunc) << usual << "\n";
  fs::last_write_time(cache_path(), old_time);
  ASSERT_TRUE(verify_local_files(context, manifest, false));
  EXPECT_FALSE(untouched());
  EXPECT_EQ(read_file(cache_path()), usual);

  // A refreshed entry, a dropped one and a full check all write it.
  struct Case {
    const char* name;
    std::function<void()> change;
    bool full;
  };
  const std::vector<Case> cases = {
      {"rehashed file", [&] { fs::last_write_time(game_file("a.bin"), old_time); }, false},
      {"removed file", [&] { fs::remove(game_file("b.bin")); }, false},
      {"full check", [] {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    fs::last_write_time(cache_path(), old_time);
    ASSERT_TRUE(verify_local_files(context, manifest, c.full));
    EXPECT_FALSE(untouched());
  }
  take_events();
}

TEST_F(LocalCheckTest, QuickCheckRehashesWhenTheCachedStateDiffers) {
  struct Case {
    const char* name;
    // Changes the cache entry or the file before the second check.
    void (*change)(CachedFileState& state, const fs::path& file);
    bool listed;
    bool entry_kept;
  };
  // In the first four cases the file still matches the manifest, so after rehashing it is not
  // listed and its entry is rewritten. In the last three the file no longer matches, so it is
  // listed and its entry is dropped.
  const std::vector<Case> cases = {
      {"newer modification time, same bytes",
       [](CachedFileState&, const fs::path& file) {
         fs::last_write_time(file, fs::last_write_time(file) + std::chrono::hours(1));
       },
       false, true},
      {"cached size differs", [](CachedFileState& state, const fs::path&) { state.size += 1; }, false, true},
      {"cached digest differs", [](CachedFileState& state, const fs::path&) { state.sha256[0] = 'x'; }, false, true},
      {"cached time differs", [](CachedFileState& state, const fs::path&) { state.modified_unix_sec -= 5; }, false,
       true},
      {"file grew", [](CachedFileState&, const fs::path& file) { std::ofstream(file, std::ios::app) << "more"; }, true,
       false},
      {"file removed", [](CachedFileState&, const fs::path& file) { fs::remove(file); }, true, false},
      {"same size, new bytes, new time",
       [](CachedFileState&, const fs::path& file) {
         std::ofstream(file, std::ios::binary | std::ios::trunc) << "ZZZZZ";
         fs::last_write_time(file, fs::last_write_time(file) + std::chrono::hours(2));
       },
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest manifest;
    manifest.files.push_back(add_file("x.bin", "hello"));
    auto context = make_context();
    ASSERT_TRUE(verify_local_files(context, manifest, false));
    FileStateCache cache = saved_cache();
    CachedFileState& state = cache.entries.at("x.bin");
    state.last_seen_unix_sec = 1000;  // old enough to be pruned, unless refreshed
    c.change(state, game_file("x.bin"));
    // Keep the changed entry alive through the load-time prune.
    state.last_seen_unix_sec = unix_now_seconds() - 3600;
    const uint64_t stale_seen = state.last_seen_unix_sec;
    write_cache(cache);

    auto result = verify_local_files(context, manifest, false);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->size(), c.listed ? 1u : 0u);
    const FileStateCache saved = saved_cache();
    ASSERT_EQ(saved.entries.contains("x.bin"), c.entry_kept);
    if (c.entry_kept) {
      const CachedFileState& now = saved.entries.at("x.bin");
      EXPECT_GT(now.last_seen_unix_sec, stale_seen) << "rehashed entries are refreshed";
      EXPECT_EQ(now.size, 5u);
      EXPECT_EQ(now.modified_unix_sec, mtime_seconds(game_file("x.bin")));
      EXPECT_EQ(now.sha256, manifest.files[0].sha256);
    }
    take_events();
    fs::remove_all(game_file("x.bin"));
  }
}

TEST_F(LocalCheckTest, MissingAndWrongFilesAreListedInBothModes) {
  for (const bool full : {false, true}) {
    SCOPED_TRACE(full ? "full" : "quick");
    Manifest manifest;
    manifest.files.push_back(add_file("keep.bin", "keep"));
    manifest.files.push_back(entry("missing.bin", 1, std::string(64, '1')));
    manifest.files.push_back(add_file("short.bin", "abc"));
    manifest.files.back().size = 10;
    manifest.files.push_back(add_file("upper.bin", "case"));
    // The same digest in upper case is listed, so digests are compared as written, not
    // case-folded.
    for (char& c : manifest.files.back().sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    manifest.files.push_back(add_file("wrong.bin", "data"));
    manifest.files.back().sha256 = std::string(64, 'b');
    // A folder under a file's name is listed like a missing file.
    fs::create_directories(game_file("dir.bin"));
    manifest.files.push_back(entry("dir.bin", 4096, std::string(64, '2')));

    // Cached states for the pending files must disappear.
    FileStateCache cache;
    // Cached states given with modified time 1 differ from every real file. Even keep.bin is
    // hashed again; it matches, so it alone keeps an entry.
    for (const auto& entry : manifest.files) cache.entries[entry.path] = {entry.size, 1, entry.sha256, unix_now_seconds()};
    write_cache(cache);

    auto result = verify_local_files(make_context(), manifest, full, 4);
    ASSERT_TRUE(result) << result.error();
    EXPECT_THAT(paths_of(manifest, *result), ElementsAre("missing.bin", "short.bin", "upper.bin", "wrong.bin", "dir.bin"));
    const FileStateCache saved = saved_cache();
    EXPECT_EQ(saved.entries.size(), 1u);
    EXPECT_TRUE(saved.entries.contains("keep.bin"));
    take_events();
  }
}

TEST_F(LocalCheckTest, WithoutAppdataCacheNothingIsReadOrWritten) {
  Manifest manifest;
  manifest.files.push_back(add_file("a.bin", "12345"));
  FileStateCache cache;
  cache.entries["a.bin"] = {5, mtime_seconds(game_file("a.bin")), manifest.files[0].sha256, unix_now_seconds()};
  write_cache(cache);
  const std::string before = read_file(cache_path());
  swap_contents_keeping_metadata("a.bin", "54321");

  // With the cache off, the matching cached state is not read: the swapped file is hashed and
  // listed, and the cache file's bytes stay the same.
  auto result = verify_local_files(make_context(/*cache_in_appdata=*/false), manifest, false);
  ASSERT_TRUE(result) << result.error();
  EXPECT_THAT(paths_of(manifest, *result), ElementsAre("a.bin")) << "the file was hashed, not trusted";
  EXPECT_EQ(read_file(cache_path()), before);
}

TEST_F(LocalCheckTest, BrokenCacheFilesAreIgnoredAndReplaced) {
  // A cut-off document, an entry without a digest, and bytes that are not JSON: each is dropped
  // without a log line, and the check writes a new cache in its place.
  const std::vector<std::string> broken = {
      "{\"entries\": {",
      R"({"entries": {"a.bin": {"size": 5, "modified_unix_sec": 1, "last_seen_unix_sec": 1}}})",
      "\xff\xfe garbage",
  };
  for (const auto& text : broken) {
    SCOPED_TRACE(text);
    Manifest manifest;
    manifest.files.push_back(add_file("a.bin", "alpha"));
    fs::create_directories(cache_path().parent_path());
    std::ofstream(cache_path(), std::ios::binary | std::ios::trunc) << text;

    auto result = verify_local_files(make_context(), manifest, false);
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->empty());
    const FileStateCache saved = saved_cache();
    ASSERT_TRUE(saved.entries.contains("a.bin"));
    EXPECT_EQ(saved.entries.at("a.bin").sha256, manifest.files[0].sha256);
    const auto events = take_events();
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const auto& e) { return e.starts_with("log"); }), 0);
  }
}

// Modification times are whole seconds: a file rewritten with as many bytes
// within the second its state was recorded looks unchanged, so such an entry
// is hashed again rather than trusted; so is one whose time lies just after
// the recording (a file system clock a little ahead). A time far ahead, as a
// folder copied from a machine with a fast clock has, is trusted from the
// first hash on.
TEST_F(LocalCheckTest, AnEntryRecordedInTheSecondOfTheFilesLastChangeIsNotTrusted) {
  struct Case {
    const char* name;
    std::chrono::seconds changed;  // the file's time, from now
    // Seconds from the file's last change to the entry's recording; none
    // keeps the time the check recorded.
    std::optional<int64_t> seen_after_change;
    bool listed;
  };
  // Changed an hour ago: recent enough for its entry to outlive the prune.
  const std::chrono::seconds hour_ago = -std::chrono::hours(1);
  // Traced: the entry's recorded time is modified_unix_sec plus the offset. At 0 and at -5 the
  // entry is not trusted, so the swapped bytes are hashed and listed. At +1 and -61 it is trusted
  // and nothing is listed. A file time a day ahead, with the check's own record kept, is trusted.
  const std::vector<Case> cases = {
      {"recorded in the same second", hour_ago, 0, true},
      {"recorded a second later", hour_ago, 1, false},
      {"recorded five seconds before the file's time", hour_ago, -5, true},
      {"recorded a minute and more before the file's time", hour_ago, -61, false},
      {"a file time a day ahead, as recorded by the check", std::chrono::hours(24), std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest manifest;
    manifest.files.push_back(add_file("x.bin", "hello"));
    // Sets the file's time after add_file has aged it, so the first check records the entry
    // against this time.
    fs::last_write_time(game_file("x.bin"), fs::file_time_type::clock::now() + c.changed);
    auto context = make_context();
    ASSERT_TRUE(verify_local_files(context, manifest, false));
    FileStateCache cache = saved_cache();
    CachedFileState& state = cache.entries.at("x.bin");
    if (c.seen_after_change) {
      const int64_t recorded = static_cast<int64_t>(state.modified_unix_sec) + *c.seen_after_change;
      state.last_seen_unix_sec = static_cast<uint64_t>(recorded);
    }
    write_cache(cache);
    // Only a rehash can notice the swap, so whether the file is listed shows whether the entry was
    // trusted.
    swap_contents_keeping_metadata("x.bin", "HELLO");

    auto result = verify_local_files(context, manifest, false);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->size(), c.listed ? 1u : 0u);
    take_events();
  }
}

TEST_F(LocalCheckTest, StaleEntriesArePrunedAndHitsKeepTheirAge) {
  Manifest manifest;
  manifest.files.push_back(add_file("a.bin", "alpha"));
  auto context = make_context();
  ASSERT_TRUE(verify_local_files(context, manifest, false));
  FileStateCache cache = saved_cache();
  const uint64_t now = unix_now_seconds();
  // An hour inside the lifetime: the hit keeps this value as it is. old.bin, an hour past it, is
  // pruned; other.bin is not in the manifest but is recent, so it is kept.
  cache.entries.at("a.bin").last_seen_unix_sec = now - kCacheEntryLifetimeSec + 3600;  // 59 days and some
  cache.entries["old.bin"] = {1, 1, std::string(64, '3'), now - kCacheEntryLifetimeSec - 3600};
  cache.entries["other.bin"] = {1, 1, std::string(64, '4'), now - 60};
  write_cache(cache);

  ASSERT_TRUE(verify_local_files(context, manifest, false));
  const FileStateCache saved = saved_cache();
  EXPECT_FALSE(saved.entries.contains("old.bin"));
  EXPECT_EQ(saved.entries.at("other.bin"), cache.entries.at("other.bin"));
  EXPECT_EQ(saved.entries.at("a.bin"), cache.entries.at("a.bin"));

  // An entry past its lifetime is dropped on load, so the file is hashed again.
  cache.entries.at("a.bin").last_seen_unix_sec = now - kCacheEntryLifetimeSec - 3600;
  write_cache(cache);
  ASSERT_TRUE(verify_local_files(context, manifest, false));
  // An entry recorded afresh has a last-seen time of at least `now`.
  EXPECT_GE(saved_cache().entries.at("a.bin").last_seen_unix_sec, now);
}

TEST_F(LocalCheckTest, FailedCacheSaveIsLoggedAndTheCheckSucceeds) {
  Manifest manifest;
  manifest.files.push_back(add_file("a.bin", "alpha"));
  // A file where the cache folder should be.
  std::ofstream(appdata_.path() / "DovrikLauncher") << "not a folder";
  auto result = verify_local_files(make_context(), manifest, false);
  ASSERT_TRUE(result) << result.error();
  const auto events = take_events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_THAT(events[2], HasSubstr("log: Не удалось сохранить кэш проверки: "));
  EXPECT_GT(events[2].size(), std::string("log: Не удалось сохранить кэш проверки: ").size());
  EXPECT_EQ(events[3], "status: Все файлы актуальны");
}

TEST_F(LocalCheckTest, ErrorsEndTheCheckWithoutSavingTheCache) {
  struct Case {
    const char* name;
    bool full;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"path climbs out, quick", false, "путь выходит за пределы каталога игры"},
      {"path climbs out, full", true, "путь выходит за пределы каталога игры"},
      {"time before 1970, quick", false, "Некорректное время изменения "},
      {"time before 1970, full", true, "Некорректное время изменения "},
      {"cancelled before start, quick", false, "Операция отменена"},
      {"cancelled before start, full", true, "Операция отменена"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest manifest;
    manifest.files.push_back(add_file("a.bin", "alpha"));
    std::string name = c.name;
    auto context = make_context();
    // The name's prefix picks the setup: a path with .., a file dated 1960 (before the epoch), or
    // a cancel set before the check starts.
    if (name.starts_with("path")) {
      manifest.files.push_back(entry("../escape.bin", 1, std::string(64, '0')));
    } else if (name.starts_with("time")) {
      manifest.files.push_back(add_file("old.bin", "ancient"));
      fs::last_write_time(game_file("old.bin"), std::chrono::file_clock::from_sys(std::chrono::time_point_cast<std::chrono::seconds>(
                                                    std::chrono::sys_days{std::chrono::year{1960} / 1 / 1})));
    } else {
      cancel_->set();
    }
    FileStateCache cache;
    // A cache that already holds an entry, so comparing its bytes afterwards shows that nothing
    // was saved.
    cache.entries["unrelated.bin"] = {1, 1, std::string(64, '5'), unix_now_seconds()};
    write_cache(cache);
    const std::string before = read_file(cache_path());

    auto result = verify_local_files(context, manifest, c.full, 2);
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error(), ::testing::StartsWith(c.expected));
    if (name.starts_with("time")) {
      EXPECT_EQ(result.error(), fmt::format("Некорректное время изменения {}: second time provided was later than self",
                                            game_file("old.bin").string()));
    }
    EXPECT_EQ(read_file(cache_path()), before);
    const auto events = take_events();
    // No error lets the check reach its summary line.
    for (const auto& event : events) EXPECT_THAT(event, ::testing::Not(HasSubstr("Требуется обновление")));
  }
}

TEST_F(LocalCheckTest, CancelDuringTheCheckStopsIt) {
  for (const bool full : {false, true}) {
    SCOPED_TRACE(full ? "full" : "quick");
    Manifest manifest;
    for (int i = 0; i < 40; ++i) manifest.files.push_back(add_file(fmt::format("c/{}.bin", i), "payload"));
    FileStateCache cache;
    cache.entries["unrelated.bin"] = {1, 1, std::string(64, '5'), unix_now_seconds()};
    write_cache(cache);
    const std::string before = read_file(cache_path());

    // With room for one event the check can run at most a file or two ahead
    // of this reader.
    auto context = make_context(true, "en", /*event_capacity=*/1);
    auto check = spawn([&] { return verify_local_files(context, manifest, full, 4); });
    int status_lines = 0;
    // The 10-second wait bounds a check that stops sending. The loop cancels on the third status
    // line.
    while (auto event = events_.receive_for(std::chrono::seconds(10))) {
      if (event->get_if<GuiEvent::StatusText>() && ++status_lines == 3) break;
    }
    cancel_->set();
    // Drain what the check still sends until it has ended.
    std::vector<std::string> rest;
    // Keeps reading until the check has finished and nothing more arrives within 20 ms, so the
    // sender never stays blocked on a full channel.
    while (true) {
      if (auto event = events_.receive_for(std::chrono::milliseconds(20))) {
        rest.push_back(describe(*event));
      } else if (check.is_finished()) {
        break;
      }
    }
    auto outcome = check.join();
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error(), "Операция отменена");
    // Fewer than 10 of the 40 files get a status line after the cancel, and the cache keeps the
    // bytes it had.
    EXPECT_LT(std::count_if(rest.begin(), rest.end(), [](const auto& e) { return e.starts_with("status"); }), 10);
    EXPECT_EQ(read_file(cache_path()), before);
  }
}

}  // namespace
}  // namespace launcher
