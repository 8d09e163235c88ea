/*
 * Checks the file state cache, a map from file path to size, modified time, SHA-256 and last-seen
 * time, read from and written to JSON. parse_file_state_cache accepts an object form or a
 * one-element array form, with records as objects or four-element arrays, and rejects malformed or
 * duplicate-keyed documents. serialize_file_state_cache writes one fixed layout that must match a
 * reference writer byte for byte. load_file_state_cache falls back to an empty cache on any bad
 * file and can report whether the text was exactly the writer's output. Save, prune, upsert and
 * remove are tested around that cycle.
 */
#include "patch/file_state_cache.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace launcher {
namespace {

using testing::read_file;

// 64 characters, the length of a SHA-256 hex digest; the parser itself accepts any string here,
// such as "x".
const std::string kDigest(64, 'a');

TEST(FileStateCacheTest, ParsesOnlyWellFormedDocuments) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::size_t entries;
  };
  const std::string record = R"({"size": 5, "modified_unix_sec": 7, "sha256": ")" + kDigest + R"(", "last_seen_unix_sec": 9})";
  // Accepted: an object with an entries map, with records either as objects (fields in any order,
  // unknown keys allowed) or as arrays of size, modified time, digest and last-seen time. The
  // whole cache may also be a one-element array of such a map, and a missing entries key reads as
  // empty. Rejected: a byte order mark, trailing text, records of the wrong length or type, nulls,
  // values beyond uint64, and any repeated key, even inside values that are otherwise ignored.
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
      {"entries as a list", R"({"entries": []})", false, 0},
      {"record as null", R"({"entries": {"a": null}})", false, 0},
      {"cache array of two", R"([{}, {}])", false, 0},
      {"cache array of null", R"([null])", false, 0},
      {"size as a list", R"({"entries": {"a": [[5], 7, "x", 9]}})", false, 0},
      {"huge size", R"({"entries": {"a": [18446744073709551616, 7, "x", 9]}})", false, 0},
      {"repeated key in an ignored value", R"({"other": [{"k": 1, "k": 2}], "entries": {}})", false, 0},
      {"repeated key in an ignored field",
       R"({"entries": {"a": {"size": 5, "modified_unix_sec": 7, "sha256": "x", "last_seen_unix_sec": 9, "e": {"k": 1, "k": 1}}}})",
       false, 0},
      {"repeated unknown field",
       R"({"entries": {"a": {"size": 5, "x": 1, "modified_unix_sec": 7, "sha256": "x", "last_seen_unix_sec": 9, "x": 2}}})",
       false, 0},
      {"deeply nested ignored value", R"({"other": )" + std::string(10'000, '[') + std::string(10'000, ']') + "}",
       true, 0},
  };
  // The last case, ten thousand nested brackets in an ignored value, must parse, so the reader has
  // to skip deep nesting without failing.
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
  // The array form reads size, modified time, digest and last-seen time in that order. The object
  // form may list its fields in any order, and the largest uint64 is kept exactly.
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
  // Two-space indent, fields in a fixed order, UTF-8 paths written as they are and no final line
  // break.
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
  // An empty cache still writes the entries key.
  EXPECT_EQ(serialize_file_state_cache(FileStateCache{}), "{\n  \"entries\": {}\n}");
}

// The writer the file format was first defined by: a document built as an
// insertion-ordered JSON value from the path-sorted entries, then printed.
std::expected<std::string, std::string> reference_text(const FileStateCache& cache) {
  // std::map orders paths by byte value, which gives the order the writer must use.
  const std::map<std::string, CachedFileState> sorted(cache.entries.begin(), cache.entries.end());
  // ordered_json keeps keys in insertion order instead of sorting them itself.
  nlohmann::ordered_json entries = nlohmann::ordered_json::object();
  for (const auto& [path, state] : sorted) {
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    record["size"] = state.size;
    record["modified_unix_sec"] = state.modified_unix_sec;
    record["sha256"] = state.sha256;
    record["last_seen_unix_sec"] = state.last_seen_unix_sec;
    entries[path] = std::move(record);
  }
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  document["entries"] = std::move(entries);
  try {
    // dump throws on strings that are not valid UTF-8, and the throw becomes the error result.
    return document.dump(2);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

TEST(FileStateCacheTest, WriterKeepsTheFileFormatByteForByte) {
  FileStateCache cache;
  // Keys chosen for order and escaping. "B/upper" sorts before lower case, and "a" < "a/b" < "a0"
  // because '/' comes before '0'. There is also an empty path, Cyrillic, quotes and backslashes,
  // control characters and DEL, and largest uint64 values.
  cache.entries["data/z.bin"] = {1, 2, kDigest, 3};
  cache.entries["B/upper"] = {0, 0, "", 0};
  cache.entries["a"] = {18446744073709551615ULL, 18446744073709551615ULL, "not hex", 18446744073709551615ULL};
  cache.entries["a/b"] = {4, 5, kDigest, 6};
  cache.entries["a0"] = {7, 8, kDigest, 9};
  cache.entries[""] = {1, 1, kDigest, 1};
  cache.entries["ключ/файл.pak"] = {10, 11, kDigest, 12};
  cache.entries["quote\" back\\slash"] = {1, 2, "tab\there", 3};
  cache.entries[std::string("ctl\x01\x1f\x7f\n\r\b\f end")] = {1, 2, "\u00e9", 3};
  cache.entries["del\x7f and ~"] = {1, 2, "é", 3};
  // Both the full sample and an empty cache must match the reference and read back unchanged.
  for (const auto& sample : {cache, FileStateCache{}}) {
    SCOPED_TRACE(sample.entries.size());
    const auto expected = reference_text(sample);
    ASSERT_TRUE(expected) << expected.error();
    EXPECT_EQ(serialize_file_state_cache(sample), *expected);
    EXPECT_EQ(parse_file_state_cache(*expected), sample);
  }

  FileStateCache invalid;
  // This path is not valid UTF-8, so the writer must fail with the same error result as the
  // reference.
  invalid.entries["bad\xff"] = {1, 2, kDigest, 3};
  const auto expected = reference_text(invalid);
  ASSERT_FALSE(expected);
  EXPECT_EQ(serialize_file_state_cache(invalid), expected);
}

// A quadratic reader or writer takes many minutes over this many entries;
// the suite's time limit stops it.
TEST(FileStateCacheTest, TwoHundredThousandEntriesGoThroughTheFileInOnePass) {
  testing::TempDir dir;
  const auto path = dir.path() / "file_state_cache.json";
  FileStateCache cache;
  cache.entries.reserve(200'000);
  // Paths spread over 997 folders, and every value differs per entry.
  for (uint64_t i = 0; i < 200'000; ++i) {
    cache.entries[fmt::format("data/d{}/file_{}.bin", i % 997, i)] = {i, 1'700'000'000 + i, kDigest, 1'700'000'000};
  }
  ASSERT_TRUE(save_file_state_cache(path, cache));
  EXPECT_EQ(load_file_state_cache(path), cache);
  // Read whole: the same reader over text in memory.
  const auto text = read_file(path);
  // Over 40 MB of text, so the whole-file read runs at scale.
  EXPECT_GT(text.size(), 40'000'000u);
  EXPECT_EQ(parse_file_state_cache(text), cache);
}

TEST(FileStateCacheTest, OtherLayoutsOfTheSameDocumentReadAlikeButAreNotAsWritten) {
  testing::TempDir dir;
  FileStateCache cache;
  cache.entries["a"] = {1, 2, kDigest, 3};
  cache.entries["b/c"] = {4, 5, kDigest, 6};
  cache.entries["ключ"] = {7, 8, kDigest, 9};
  // The writer's own text, the one layout that counts as written.
  const std::string written = serialize_file_state_cache(cache).value();
  // Replaces the first occurrence of from, and fails the test if it is absent.
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = written;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  struct Case {
    const char* name;
    std::string text;
    bool as_written;
  };
  // Each case is the same data in another layout: a final line break, CRLF line ends, reversed
  // entry order, an escaped slash, a single line, or one record as an array. All parse to the same
  // cache, but only the writer's exact text counts as written.
  const std::vector<Case> cases = {
      {"as written", written, true},
      {"final line break", written + "\n", false},
      {"carriage returns", [&] {
         std::string text;
         for (const char c : written) text += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return text;
       }(), false},
      {"entries out of order", [&] {
         nlohmann::ordered_json document = nlohmann::ordered_json::parse(written);
         nlohmann::ordered_json entries = nlohmann::ordered_json::object();
         for (auto it = document["entries"].rbegin(); it != document["entries"].rend(); ++it) {
           entries[it.key()] = it.value();
         }
         document["entries"] = entries;
         return document.dump(2);
       }(), false},
      {"escaped letter", replaced("\"b/c\"", "\"b\\/c\""), false},
      {"one line", nlohmann::json::parse(written).dump(), false},
      {"record as array", replaced("{\n      \"size\": 1,\n      \"modified_unix_sec\": 2,\n      \"sha256\": \"" + kDigest +
                                       "\",\n      \"last_seen_unix_sec\": 3\n    }",
                                   "[1, 2, \"" + kDigest + "\", 3]"),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_file_state_cache(c.text), cache);
    const auto path = dir.write("cache.json", c.text);
    // Starts opposite to the expected answer, so the test sees load overwrite it.
    bool as_written = !c.as_written;
    EXPECT_EQ(load_file_state_cache(path, &as_written), cache);
    EXPECT_EQ(as_written, c.as_written);
  }
  // A path the writer escapes reads back, but always counts as changed.
  FileStateCache escaped = cache;
  escaped.entries["quote\""] = {1, 1, kDigest, 1};
  bool escaped_as_written = true;
  EXPECT_EQ(load_file_state_cache(dir.write("cache.json", serialize_file_state_cache(escaped).value()),
                                  &escaped_as_written),
            escaped);
  // The writer escapes the quote, so even its own text is reported as changed.
  EXPECT_FALSE(escaped_as_written);
  // Documents the writer's form must not take for valid ones.
  for (const std::string& bad : {replaced("\"size\": 4", "\"size\": 04"), replaced("\"a\": {", "\"b/c\": {"),
                                 replaced("\"size\": 4", "\"size\": 18446744073709551616"),
                                 written.substr(0, written.size() - 1)}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_file_state_cache(bad).has_value());
    bool as_written = true;
    // A bad file loads as an empty cache and is reported as not written.
    EXPECT_EQ(load_file_state_cache(dir.write("cache.json", bad), &as_written), FileStateCache{});
    EXPECT_FALSE(as_written);
  }
}

TEST(FileStateCacheTest, PrunesEntriesNotSeenFor60Days) {
  struct Case {
    const char* name;
    uint64_t now;
    uint64_t last_seen;
    bool kept;
  };
  const uint64_t now = 1'800'000'000;
  // An entry is kept while now minus last_seen is at most kCacheEntryLifetimeSec. A last-seen time
  // in the future is kept, and a clock earlier than one lifetime after 1970 keeps even time 0
  // without wrapping.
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

  // The quick test for "would a prune remove anything" agrees with the prune.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileStateCache cache;
    cache.entries["x"] = {1, 1, kDigest, c.last_seen};
    cache.entries["fresh"] = {1, 1, kDigest, c.now + 5};
    uint64_t oldest = 0;
    // The prune returns the count removed and, through the pointer, the smallest last-seen time
    // among kept entries. In the epoch case only "fresh" stays, so that time is now + 5.
    EXPECT_EQ(prune_stale_cache_entries(cache, c.now, &oldest), c.kept ? 0u : 1u);
    EXPECT_EQ(oldest, c.kept ? std::min(c.last_seen, c.now + 5) : c.now + 5);
    // has_stale_cache_entries, given that oldest time, answers the same as the prune.
    EXPECT_EQ(has_stale_cache_entries(c.last_seen, c.now), !c.kept);
  }
  // A last-seen time of UINT64_MAX is never stale.
  EXPECT_FALSE(has_stale_cache_entries(UINT64_MAX, 1'800'000'000));

  FileStateCache cache;
  cache.entries["stale"] = {1, 1, kDigest, unix_now_seconds() - kCacheEntryLifetimeSec - 10};
  cache.entries["fresh"] = {1, 1, kDigest, unix_now_seconds() - 10};
  // Without a time, the prune uses unix_now_seconds.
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
  // The size comes from the manifest entry, 40, not from the old record's 1, and last-seen is set
  // to now.
  upsert_cache_entry(cache, entry, 1234, kDigest);
  const CachedFileState& state = cache.entries.at("a");
  EXPECT_EQ(state.size, 40u);
  EXPECT_EQ(state.modified_unix_sec, 1234u);
  EXPECT_EQ(state.sha256, kDigest);
  EXPECT_GE(state.last_seen_unix_sec, before);
  EXPECT_LE(state.last_seen_unix_sec, unix_now_seconds());

  // Removing an absent path changes nothing.
  remove_cache_entry(cache, "missing");
  EXPECT_EQ(cache.entries.size(), 1u);
  remove_cache_entry(cache, "a");
  EXPECT_TRUE(cache.entries.empty());
}

TEST(FileStateCacheTest, SaveCreatesTheFolderAndLoadIgnoresBadFiles) {
  testing::TempDir dir;
  // Two missing folders above the file, so save must create them.
  const auto path = dir.path() / "local" / "DovrikLauncher" / "file_state_cache.json";
  FileStateCache cache;
  cache.entries["a"] = {1, 2, kDigest, 3};
  ASSERT_TRUE(save_file_state_cache(path, cache));
  EXPECT_EQ(load_file_state_cache(path), cache);

  // Saving replaces the whole file.
  cache.entries.erase("a");
  ASSERT_TRUE(save_file_state_cache(path, cache));
  // Saving rewrites the whole file, leaving no trace of the removed entry.
  EXPECT_EQ(read_file(path), "{\n  \"entries\": {}\n}");

  // An absent file, a folder, invalid UTF-8, a byte order mark and cut text all load as an empty
  // cache.
  EXPECT_EQ(load_file_state_cache(dir.path() / "absent.json"), FileStateCache{});
  EXPECT_EQ(load_file_state_cache(dir.path()), FileStateCache{});
  const auto not_utf8 = dir.write("bad.json", "{\"entries\": {\"\xff\": [1, 2, \"x\", 3]}}");
  EXPECT_EQ(load_file_state_cache(not_utf8), FileStateCache{});
  const auto with_bom = dir.write("bom.json", "\xEF\xBB\xBF{\"entries\": {}}");
  EXPECT_EQ(load_file_state_cache(with_bom), FileStateCache{});
  EXPECT_EQ(load_file_state_cache(dir.write("cut.json", "{\"entries\": {\"a\": [1, 2, \"x\", 3]")), FileStateCache{});

  // A file where the folder should be: the system's error comes back.
  dir.write("blocked", "");
  // The parent path is a file, so the folder can't be created and save returns a non-empty error.
  auto failed = save_file_state_cache(dir.path() / "blocked" / "file_state_cache.json", cache);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().empty());
}

}  // namespace
}  // namespace launcher
