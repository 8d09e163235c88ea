#include "core/feed_seen.h"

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

TEST(FeedSeen, ParseFallsBackToEmptyMaps) {
  const json empty = {{"changelog", json::object()}, {"news", json::object()}};
  for (const char* text : {"", "[1, 2]", "{\"news\": {\"a\": 1", "not json", "\"text\""}) {
    EXPECT_EQ(parse_feed_seen_text(text), empty) << text;
  }
  EXPECT_EQ(parse_feed_seen_text(R"({"news": {"a": true, "b": 0}})"),
            (json{{"changelog", json::object()}, {"news", {{"a", 1}}}}));
}

class FeedSeenFile : public ::testing::Test {
 protected:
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
  ASSERT_TRUE(save_feed_seen_state(payload).has_value());
  const std::string first = read_text_file(file()).value();
  ASSERT_TRUE(save_feed_seen_state(payload).has_value());
  EXPECT_EQ(read_text_file(file()).value(), first);
  EXPECT_EQ(load_feed_seen_state(), (json{{"changelog", {{"c1", 1}}}, {"news", {{"n1", 1}}}}));

  ASSERT_TRUE(save_feed_seen_state(nullptr).has_value());
  EXPECT_EQ(read_text_file(file()).value(), "{\n  \"changelog\": {},\n  \"news\": {}\n}");
}

TEST_F(FeedSeenFile, BrokenFileLoadsAsEmptyMaps) {
  temp_.write("roaming/DovrikLauncher/feed_seen.json", "{\"news\": [");
  EXPECT_EQ(load_feed_seen_state(), (json{{"changelog", json::object()}, {"news", json::object()}}));
  temp_.write("roaming/DovrikLauncher/feed_seen.json", "{\"news\": {\"a\": 1}, \"changelog\": \"\xff\"}");
  EXPECT_EQ(load_feed_seen_state(), (json{{"changelog", json::object()}, {"news", json::object()}}));
}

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
