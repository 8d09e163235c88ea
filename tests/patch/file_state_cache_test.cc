#include "patch/file_state_cache.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace launcher {
namespace {

const std::string kDigest(64, 'a');

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FileStateCacheTest, ParsesOnlyWellFormedDocuments) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::size_t entries;
  };
  const std::string record = R"({"size": 5, "modified_unix_sec": 7, "sha256": ")" + kDigest + R"(", "last_seen_unix_sec": 9})";
  const std::vector<Case> cases = {
      {"object form", R"({"entries": {"data/a.bin": )" + record + "}}", true, 1},
      {"white space around", " \n\t{\"entries\": {}}\r\n ", true, 0},
      {"no entries key", "{}", true, 0},
      {"unknown keys ignored",
       R"({"version": 3, "entries": {"a": {"size": 5, "modified_unix_sec": 7, "sha256": "x", "last_seen_unix_sec": 9, "extra": [1]}}})",
       true, 1},
      {"record as array", R"({"entries": {"a": [5, 7, "x", 9]}})", true, 1},
      {"cache as array", R"([{"a": [5, 7, "x", 9], "b": )" + record + "}]", true, 2},
      {"empty cache array", "[]", true, 0},
      {"broken JSON", R"({"entries": {"a": )", false, 0},
      {"trailing text", "{} x", false, 0},
      {"byte order mark", "\xEF\xBB\xBF{}", false, 0},
      {"entry without sha256", R"({"entries": {"a": {"size": 5, "modified_unix_sec": 7, "last_seen_unix_sec": 9}}})",
       false, 0},
      {"short record array", R"({"entries": {"a": [5, 7, "x"]}})", false, 0},
      {"long record array", R"({"entries": {"a": [5, 7, "x", 9, 10]}})", false, 0},
      {"negative size", R"({"entries": {"a": [-5, 7, "x", 9]}})", false, 0},
      {"fractional time", R"({"entries": {"a": [5, 7.5, "x", 9]}})", false, 0},
      {"digest not a string", R"({"entries": {"a": [5, 7, 1, 9]}})", false, 0},
      {"null entries", R"({"entries": null})", false, 0},
      {"repeated top key", R"({"entries": {}, "entries": {}})", false, 0},
      {"repeated path", R"({"entries": {"a": [5, 7, "x", 9], "a": [5, 7, "x", 9]}})", false, 0},
      {"repeated field", R"({"entries": {"a": {"size": 5, "size": 6, "modified_unix_sec": 7, "sha256": "x", "last_seen_unix_sec": 9}}})",
       false, 0},
      {"not a record", R"("entries")", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cache = parse_file_state_cache(c.text);
    ASSERT_EQ(cache.has_value(), c.ok) << (cache ? "" : cache.error());
    if (c.ok) {
      EXPECT_EQ(cache->entries.size(), c.entries);
    }
  }
}

TEST(FileStateCacheTest, ReadsTheFieldsOfBothRecordForms) {
  auto cache = parse_file_state_cache(R"({"entries": {"a": [1, 2, "d1", 3], "b": {"last_seen_unix_sec": 6,
      "sha256": "d2", "modified_unix_sec": 18446744073709551615, "size": 4}}})");
  ASSERT_TRUE(cache) << cache.error();
  EXPECT_EQ(cache->entries.at("a"), (CachedFileState{1, 2, "d1", 3}));
  EXPECT_EQ(cache->entries.at("b"), (CachedFileState{4, 18446744073709551615ULL, "d2", 6}));
}

TEST(FileStateCacheTest, WritesPrettyJsonWithFieldsInOrderAndReadsItBack) {
  FileStateCache cache;
  cache.entries["data/ключ.bin"] = {12, 1700000000, kDigest, 1700000100};
  auto text = serialize_file_state_cache(cache);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "{\n"
                   "  \"entries\": {\n"
                   "    \"data/ключ.bin\": {\n"
                   "      \"size\": 12,\n"
                   "      \"modified_unix_sec\": 1700000000,\n"
                   "      \"sha256\": \"" + kDigest + "\",\n"
                   "      \"last_seen_unix_sec\": 1700000100\n"
                   "    }\n"
                   "  }\n"
                   "}");
  EXPECT_EQ(parse_file_state_cache(*text), cache);
  EXPECT_EQ(serialize_file_state_cache(FileStateCache{}), "{\n  \"entries\": {}\n}");
}

TEST(FileStateCacheTest, PrunesEntriesNotSeenFor60Days) {
  struct Case {
    const char* name;
    uint64_t now;
    uint64_t last_seen;
    bool kept;
  };
  const uint64_t now = 1'800'000'000;
  const std::vector<Case> cases = {
      {"seen just now", now, now, true},
      {"seen exactly 60 days ago", now, now - kCacheEntryLifetimeSec, true},
      {"seen 60 days and a second ago", now, now - kCacheEntryLifetimeSec - 1, false},
      {"seen at the epoch", now, 0, false},
      {"seen in the future", now, now + 1000, true},
      {"clock within 60 days of 1970", kCacheEntryLifetimeSec - 1, 0, true},
      {"clock exactly 60 days after 1970", kCacheEntryLifetimeSec, 0, true},
      {"clock a second later", kCacheEntryLifetimeSec + 1, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileStateCache cache;
    cache.entries["x"] = {1, 1, kDigest, c.last_seen};
    prune_stale_cache_entries(cache, c.now);
    EXPECT_EQ(cache.entries.contains("x"), c.kept);
  }

  FileStateCache cache;
  cache.entries["stale"] = {1, 1, kDigest, unix_now_seconds() - kCacheEntryLifetimeSec - 10};
  cache.entries["fresh"] = {1, 1, kDigest, unix_now_seconds() - 10};
  prune_stale_cache_entries(cache);
  EXPECT_FALSE(cache.entries.contains("stale"));
  EXPECT_TRUE(cache.entries.contains("fresh"));
}

TEST(FileStateCacheTest, UpsertRecordsTheManifestSizeAndNowRemoveDropsThePath) {
  FileStateCache cache;
  cache.entries["a"] = {1, 2, "old", 3};
  FileEntry entry;
  entry.path = "a";
  entry.size = 40;
  entry.sha256 = kDigest;
  const uint64_t before = unix_now_seconds();
  upsert_cache_entry(cache, entry, 1234, kDigest);
  const CachedFileState& state = cache.entries.at("a");
  EXPECT_EQ(state.size, 40u);
  EXPECT_EQ(state.modified_unix_sec, 1234u);
  EXPECT_EQ(state.sha256, kDigest);
  EXPECT_GE(state.last_seen_unix_sec, before);
  EXPECT_LE(state.last_seen_unix_sec, unix_now_seconds());

  remove_cache_entry(cache, "missing");
  EXPECT_EQ(cache.entries.size(), 1u);
  remove_cache_entry(cache, "a");
  EXPECT_TRUE(cache.entries.empty());
}

TEST(FileStateCacheTest, SaveCreatesTheFolderAndLoadIgnoresBadFiles) {
  testing::TempDir dir;
  const auto path = dir.path() / "local" / "DovrikLauncher" / "file_state_cache.json";
  FileStateCache cache;
  cache.entries["a"] = {1, 2, kDigest, 3};
  ASSERT_TRUE(save_file_state_cache(path, cache));
  EXPECT_EQ(load_file_state_cache(path), cache);

  // Saving replaces the whole file.
  cache.entries.erase("a");
  ASSERT_TRUE(save_file_state_cache(path, cache));
  EXPECT_EQ(read_all(path), "{\n  \"entries\": {}\n}");

  EXPECT_EQ(load_file_state_cache(dir.path() / "absent.json"), FileStateCache{});
  EXPECT_EQ(load_file_state_cache(dir.path()), FileStateCache{});
  const auto not_utf8 = dir.write("bad.json", "{\"entries\": {\"\xff\": [1, 2, \"x\", 3]}}");
  EXPECT_EQ(load_file_state_cache(not_utf8), FileStateCache{});

  // A file where the folder should be: the system's error comes back.
  dir.write("blocked", "");
  auto failed = save_file_state_cache(dir.path() / "blocked" / "file_state_cache.json", cache);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().empty());
}

}  // namespace
}  // namespace launcher
