/*
 * Tests the store of seen news and changelog items. normalize_seen_map keeps truthy values as 1,
 * feed_seen_state_from builds both maps from any payload, feed_seen_file_text writes them sorted
 * and indented, and parse_feed_seen_text reads text back with the same filter. Values nested
 * kHostileDepth levels deep check that reading, filtering and saving cope with extreme depth. A
 * fixture points APPDATA at a temporary folder to test saving, the size bound shared with the
 * reader, broken files and a missing folder.
 */
#include "core/feed_seen.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/file_io.h"
#include "scoped_env.h"
#include "support/temp_dir.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Kept: true, any non-empty string (even "0" or "false"), and any nonzero integer within signed or
// unsigned 64 bits. Dropped: zero, false, null, the empty string, every float (even 1.0), arrays
// and objects. 18446744073709551616 is past the unsigned 64-bit range, so the JSON library reads
// it as a float and it is dropped. Any value that is not an object gives an empty map.
TEST(FeedSeen, SeenMapKeepsTrueLikeValuesAsOne) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"1", true},
      {"true", true},
      {"\"x\"", true},
      {"\"0\"", true},
      {"\"false\"", true},
      {"-7", true},
      {"18446744073709551615", true},
      {"-9223372036854775808", true},
      {"0", false},
      {"-0", false},
      {"false", false},
      {"null", false},
      {"\"\"", false},
      {"1.0", false},
      {"2.5", false},
      {"1e3", false},
      {"18446744073709551616", false},
      {"[1]", false},
      {"{\"a\": 1}", false},
  };
  for (const auto& [value, retained] : cases) {
    const json seen = normalize_seen_map(json::parse("{\"item\": " + value + "}"));
    const json expected = retained ? json{{"item", 1}} : json::object();
    EXPECT_EQ(seen, expected) << value;
  }
  for (const char* not_an_object : {"null", "[1, 2]", "\"news\"", "5"}) {
    EXPECT_EQ(normalize_seen_map(json::parse(not_an_object)), json::object()) << not_an_object;
  }
}

// Both keys always appear, changelog before news. Entries are sorted by key, indented by two
// spaces, and the text has no final newline. Other top-level keys are dropped, and so is a news
// value that is not an object. Non-ASCII keys stay unescaped, while quotes and newlines are
// escaped.
TEST(FeedSeen, FileTextIsSortedAndIndentedWithoutFinalLineBreak) {
  const json payload = json::parse(
      R"({"news": {"b": true, "a": 1, "c": "x", "d": 0, "e": false, "f": "", "g": 2.5, "h": [1]}, "other": 1})");
  EXPECT_EQ(feed_seen_file_text(feed_seen_state_from(payload)),
            "{\n  \"changelog\": {},\n  \"news\": {\n    \"a\": 1,\n    \"b\": 1,\n    \"c\": 1\n  }\n}");
  for (const char* empty : {"null", "[]", "{}", "{\"news\": 5}"}) {
    EXPECT_EQ(feed_seen_file_text(feed_seen_state_from(json::parse(empty))),
              "{\n  \"changelog\": {},\n  \"news\": {}\n}")
        << empty;
  }
  EXPECT_EQ(feed_seen_file_text(feed_seen_state_from(json{{"changelog", {{"кл\"ю\nч", 1}}}})),
            "{\n  \"changelog\": {\n    \"кл\\\"ю\\nч\": 1\n  },\n  \"news\": {}\n}");
}

constexpr std::size_t kHostileDepth = 150'000;

// Text of `depth` nested arrays; depth 2 gives "[[]]".
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The same nesting as a value, built without recursion.
json nested_array_value(std::size_t depth) {
  // The loop wraps the first empty array depth - 1 times, so depth 3 gives [[[]]], the same shape
  // as nested_arrays(3).
  json value = json::array();
  for (std::size_t i = 1; i < depth; ++i) {
    json outer = json::array();
    outer.push_back(std::move(value));
    value = std::move(outer);
  }
  return value;
}

// Unreadable text, a root that is not an object, trailing data, or deep nesting anywhere gives
// both maps empty, not a partial result. This holds even when the deep value sits under an ignored
// key beside valid entries.
TEST(FeedSeen, ParseFallsBackToEmptyMaps) {
  const json empty = {{"changelog", json::object()}, {"news", json::object()}};
  const std::vector<std::string> broken = {
      "",
      "[1, 2]",
      "{\"news\": {\"a\": 1",
      "not json",
      "\"text\"",
      "{\"news\": {\"a\": 1}} trailing",
      nested_arrays(kHostileDepth),
      "{\"news\": {\"a\": 1, \"deep\": " + nested_arrays(kHostileDepth) + "}, \"changelog\": {\"b\": 1}}",
      "{\"other\": " + nested_arrays(kHostileDepth) + ", \"news\": {\"a\": 1}}",
  };
  for (const auto& text : broken) {
    // Only the first 80 characters go into the failure message, which keeps the deep texts out of
    // the test log.
    EXPECT_EQ(parse_feed_seen_text(text), empty) << text.substr(0, 80);
  }
}

// Reading applies the same filter as writing: per-entry truthiness, non-object maps emptied, and
// unknown top-level keys ignored, even when they hold news-like maps.
TEST(FeedSeen, ParseFiltersBothMapsAsTheWriterDoes) {
  struct Case {
    const char* text;
    json expected;
  };
  const std::vector<Case> cases = {
      {R"({"news": {"a": true, "b": 0}})", {{"changelog", json::object()}, {"news", {{"a", 1}}}}},
      {R"({"changelog": {"x": "1", "y": [1], "z": {"q": 1}}, "news": 5, "other": {"news": {"n": 1}}})",
       {{"changelog", {{"x", 1}}}, {"news", json::object()}}},
      // A repeated name keeps its last value, at either level.
      {R"({"news": {"a": 1, "a": 0, "b": 0, "b": 2}})", {{"changelog", json::object()}, {"news", {{"b", 1}}}}},
      {R"({"news": {"a": 1}, "changelog": {"c": 1}, "news": {"b": 1}})",
       {{"changelog", {{"c", 1}}}, {"news", {{"b", 1}}}}},
      {R"({"news": {"a": 1}, "news": null})", {{"changelog", json::object()}, {"news", json::object()}}},
      // Values nested a few levels are dropped like any array or object.
      {R"({"news": {"a": [[[{"b": 1}]]], "c": -1}})", {{"changelog", json::object()}, {"news", {{"c", 1}}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_feed_seen_text(c.text), c.expected) << c.text;
}

class FeedSeenFile : public ::testing::Test {
 protected:
  // Only APPDATA, under the temporary directory, names the per-user folder, so saves land at the
  // path that file() builds.
  void SetUp() override {
    testing::clear_user_folder_env(env_);
    env_.set("APPDATA", (temp_.path() / "roaming").string());
  }
  fs::path file() const { return temp_.path() / "roaming" / "DovrikLauncher" / "feed_seen.json"; }

  testing::ScopedEnv env_;
  testing::TempDir temp_;
};

TEST_F(FeedSeenFile, SaveThenLoadGivesTheFilteredState) {
  const json payload = {{"news", {{"n1", 1}, {"n2", 0}}}, {"changelog", {{"c1", "yes"}}}};
  // Saving the same payload twice leaves identical text, and loading returns the filtered maps
  // with every kept value as 1.
  ASSERT_TRUE(save_feed_seen_state(payload).has_value());
  const std::string first = read_text_file(file()).value();
  ASSERT_TRUE(save_feed_seen_state(payload).has_value());
  EXPECT_EQ(read_text_file(file()).value(), first);
  EXPECT_EQ(load_feed_seen_state(), (json{{"changelog", {{"c1", 1}}}, {"news", {{"n1", 1}}}}));

  // A null payload saves both maps empty.
  ASSERT_TRUE(save_feed_seen_state(nullptr).has_value());
  EXPECT_EQ(read_text_file(file()).value(), "{\n  \"changelog\": {},\n  \"news\": {}\n}");
}

// A deep value as the whole payload, as the news map, or as one entry is dropped by the filter,
// and whatever else is valid is still written.
TEST_F(FeedSeenFile, DeeplyNestedPayloadIsFilteredWithoutCopying) {
  struct Case {
    const char* what;
    json payload;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({"payload itself", nested_array_value(kHostileDepth), "{\n  \"changelog\": {},\n  \"news\": {}\n}"});
  cases.push_back({"news map", json{{"news", nested_array_value(kHostileDepth)}, {"changelog", {{"c", 1}}}},
                   "{\n  \"changelog\": {\n    \"c\": 1\n  },\n  \"news\": {}\n}"});
  json member = {{"news", {{"a", 1}}}};
  member["news"]["deep"] = nested_array_value(kHostileDepth);
  cases.push_back({"one seen entry", std::move(member), "{\n  \"changelog\": {},\n  \"news\": {\n    \"a\": 1\n  }\n}"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(save_feed_seen_state(c.payload).has_value());
    EXPECT_EQ(read_text_file(file()).value(), c.text);
  }
}

// The writer never leaves a file that the reader refuses: a state of the
// reader's bound is written and read back whole, one byte more is refused and
// the file keeps the state written before it.
TEST_F(FeedSeenFile, StateLargerThanTheReaderTakesKeepsTheEarlierFile) {
  ASSERT_TRUE(save_feed_seen_state(json{{"news", {{"kept", 1}}}}).has_value());
  const std::string earlier = read_text_file(file()).value();

  // Long fingerprints: a few thousand come close to the bound; one more id
  // in the changelog is padded to reach it exactly.
  json news = json::object();
  // 4000 keys of more than 4100 characters each make a text close to kMaxTextFileBytes. The
  // changelog key then supplies the last bytes.
  for (int i = 0; i < 4000; ++i) news[fmt::format("n:id:{:04}:{}", i, std::string(4096, 'x'))] = 1;
  const auto payload_with_pad = [&](std::size_t pad) {
    return json{{"news", news}, {"changelog", {{std::string(pad, 'c'), 1}}}};
  };
  // `one` is the text size with a one-character changelog key. Each added key character adds one
  // byte, so a pad of 1 + (bound - one) makes the text exactly kMaxTextFileBytes. For example, if
  // `one` were bound - 10, the pad would be 11.
  const std::size_t one = feed_seen_file_text(feed_seen_state_from(payload_with_pad(1))).size();
  ASSERT_LT(one, kMaxTextFileBytes);
  const std::size_t exact = 1 + (kMaxTextFileBytes - one);

  // One byte past the bound is refused with the fixed prefix, and the file still holds the state
  // saved earlier.
  const auto refused = save_feed_seen_state(payload_with_pad(exact + 1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("feed_seen.json не изменён: ")) << refused.error();
  EXPECT_EQ(read_text_file(file()).value(), earlier);

  const json fits = payload_with_pad(exact);
  // A text of exactly the bound is written, and the reader takes it back whole.
  ASSERT_TRUE(save_feed_seen_state(fits).has_value());
  EXPECT_EQ(fs::file_size(file()), kMaxTextFileBytes);
  EXPECT_EQ(load_feed_seen_state(), feed_seen_state_from(fits));
}

// An unterminated file reads as empty maps. Invalid UTF-8 anywhere makes the whole text
// unreadable, so even the valid news entry is lost.
TEST_F(FeedSeenFile, BrokenFileLoadsAsEmptyMaps) {
  temp_.write("roaming/DovrikLauncher/feed_seen.json", "{\"news\": [");
  EXPECT_EQ(load_feed_seen_state(), (json{{"changelog", json::object()}, {"news", json::object()}}));
  temp_.write("roaming/DovrikLauncher/feed_seen.json", "{\"news\": {\"a\": 1}, \"changelog\": \"\xff\"}");
  EXPECT_EQ(load_feed_seen_state(), (json{{"changelog", json::object()}, {"news", json::object()}}));
}

// Without APPDATA there is no path. Saving fails with a fixed message and creates nothing in the
// temporary folder, and loading gives empty maps.
TEST_F(FeedSeenFile, NoFolderMeansNoSaveAndEmptyMaps) {
  env_.unset("APPDATA");
  auto saved = save_feed_seen_state(json{{"news", {{"a", 1}}}});
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "Не удалось определить путь для feed_seen.json");
  EXPECT_TRUE(fs::is_empty(temp_.path()));
  EXPECT_EQ(load_feed_seen_state(), (json{{"changelog", json::object()}, {"news", json::object()}}));
}

}  // namespace
}  // namespace launcher
