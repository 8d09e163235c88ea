// JSON for the page's scripts and JSON read from outside.
#include "gui/page_json.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/runtime.h"
#include "support/wait.h"

namespace launcher {
namespace {

using nlohmann::json;

TEST(ScriptJson, SortedCompactAndUnableToLeaveItsLiteral) {
  const json value = {{"zeta", 1}, {"Alpha", {{"b", true}, {"a", nullptr}}}, {"\xC3\xA9", "x"}, {"alpha", 2.5}};
  EXPECT_EQ(script_json(value), R"({"Alpha":{"a":null,"b":true},"alpha":2.5,"zeta":1,"é":"x"})");

  const struct {
    std::string text;
    std::string written;
  } cases[] = {
      {"line\xE2\x80\xA8sep", R"("line\u2028sep")"},
      {"para\xE2\x80\xA9sep", R"("para\u2029sep")"},
      {"</script><script>alert(1)</script>", R"("<\/script><script>alert(1)<\/script>")"},
      {"a\"b\\c\n", R"("a\"b\\c\n")"},
      {"bad \xFF byte", "\"bad \xEF\xBF\xBD byte\""},
      {"кириллица", "\"кириллица\""},
  };
  for (const auto& c : cases) {
    const std::string text = script_json(c.text);
    EXPECT_EQ(text, c.written);
    // Still JSON, and the same text once read back (bad bytes aside).
    const json back = json::parse(text);
    if (c.text.find('\xFF') == std::string::npos) {
      EXPECT_EQ(back, c.text);
    }
  }
}

TEST(Scripts, CallThePageEntryPoints) {
  EXPECT_EQ(boot_script({{"b", 1}, {"a", "</x>"}}), R"(window.LauncherUI.boot({"a":"<\/x>","b":1});)");
  EXPECT_EQ(patch_script({{"logText", "x"}}), R"(window.LauncherUI.applyPatch({"logText":"x"});)");
  EXPECT_EQ(patches_script({json{{"a", 1}}}), R"(window.LauncherUI.applyPatch({"a":1});)");
  const std::string many = patches_script({json{{"a", 1}}, json{{"b", 2}}});
  EXPECT_NE(many.find(R"(([{"a":1},{"b":2}]))"), std::string::npos) << many;
  EXPECT_NE(many.find("try{window.LauncherUI.applyPatch(p[i]);}catch(e){}"), std::string::npos) << many;
}

TEST(ParseOutsideJson, AnyValueWithinTheNestingLimit) {
  for (const char* text : {"[1,2]", "{\"a\":{}}", "\"s\"", "12.5", "true", "null"}) {
    auto value = parse_outside_json(text);
    ASSERT_TRUE(value) << text;
    EXPECT_EQ(*value, json::parse(text));
  }
  for (const char* text : {"", "not json", "{\"a\":1", "[1,]", "\"\xFF\""}) {
    EXPECT_FALSE(parse_outside_json(text)) << text;
  }
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_outside_json(nested(kMaxOutsideJsonDepth)));
  const auto too_deep = parse_outside_json(nested(kMaxOutsideJsonDepth + 1));
  ASSERT_FALSE(too_deep);
  EXPECT_NE(too_deep.error().find("deeper than"), std::string::npos) << too_deep.error();
  // A hostile feed of a million levels is refused, not written back.
  EXPECT_FALSE(parse_outside_json(nested(1'000'000)));
}

// "[item,item,...]" with `count` items.
std::string list_of(std::size_t count, std::string_view item) {
  std::string text = "[";
  text.reserve(count * (item.size() + 1) + 2);
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) text += ',';
    text += item;
  }
  return text + "]";
}

// Every value counts, the list itself too; a list of any length is read in
// one pass, so one past the limit is refused at once rather than built.
TEST(ParseOutsideJson, LongListsUpToTheValueLimit) {
  for (const std::string_view item : {"{}", "[]", "0", "\"\"", "null"}) {
    SCOPED_TRACE(item);
    auto longest = parse_outside_json(list_of(kMaxOutsideJsonValues - 1, item));
    ASSERT_TRUE(longest) << longest.error();
    EXPECT_EQ(longest->size(), kMaxOutsideJsonValues - 1);
    const auto refused = parse_outside_json(list_of(kMaxOutsideJsonValues, item));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "JSON with more than 200000 values");
  }
  const auto nested_members = parse_outside_json(R"({"a":{"b":[1,{"c":null}]}})");
  ASSERT_TRUE(nested_members);

  // A feed-sized text of empty objects, without a time limit of its own.
  auto feed = spawn([text = list_of(700'000, "{}")] { return parse_outside_json(text); });
  if (!feed.wait_for(testing::kHangLimit)) {
    feed.detach();
    FAIL() << "a long list of objects was still being read after " << testing::kHangLimit.count() << " ms";
  }
  auto outcome = feed.join();
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error(), "JSON with more than 200000 values");
}

}  // namespace
}  // namespace launcher
