/*
 * Checks the shared pieces of the download context. BaseUrlHolder keeps constructor text as given,
 * trims blanks and trailing forward slashes on set_base_url, and gives whole values to readers
 * while another thread writes; CancelFlag toggles, and cancelled_message is fixed text.
 */
#include "patch/context.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace launcher {
namespace {

TEST(BaseUrlHolder, StartsWithTheGivenTextUnchanged) {
  // Only set_base_url normalises; the constructor and the default constructor store their text
  // untouched.
  BaseUrlHolder holder("  https://upd.example.test//  ");
  EXPECT_EQ(holder.base_url(), "  https://upd.example.test//  ");
  EXPECT_EQ(BaseUrlHolder().base_url(), "");
}

TEST(BaseUrlHolder, SetBaseUrlTrimsAndDropsTrailingSlashes) {
  struct Case {
    std::string input;
    std::string stored;
  };
  // Unicode spaces are trimmed as well. Backslashes stay, so only forward slashes count as
  // trailing, and input made only of slashes or blanks stores an empty string.
  const std::vector<Case> cases = {
      {"  https://upd.example.test/game/// \t", "https://upd.example.test/game"},
      {"\u00A0\u2003https://upd.example.test\u3000", "https://upd.example.test"},
      {"///", ""},
      {"   ", ""},
      {"D:\\Games\\upd\\", "D:\\Games\\upd\\"},
      {"D:\\Games\\upd\\//", "D:\\Games\\upd\\"},
      {"file:///srv/upd/", "file:///srv/upd"},
      {"not a url at all", "not a url at all"},
  };
  BaseUrlHolder holder("https://old.example.test");
  for (const auto& c : cases) {
    holder.set_base_url(c.input);
    EXPECT_EQ(holder.base_url(), c.stored) << c.input;
  }
}

TEST(BaseUrlHolder, ConcurrentReadersSeeWholeValues) {
  BaseUrlHolder holder("https://a.example.test");
  const std::string a = "https://a.example.test";
  const std::string b = "https://b.example.test/longer/path";
  std::jthread writer([&] {
    // The writer alternates a and b plus a slash. Since set_base_url drops the slash, every read
    // must equal a or b exactly, never a torn or untrimmed string.
    for (int i = 0; i < 2000; ++i) holder.set_base_url(i % 2 ? a : b + "/");
  });
  for (int i = 0; i < 2000; ++i) {
    const std::string seen = holder.base_url();
    ASSERT_TRUE(seen == a || seen == b) << seen;
  }
}

TEST(CancelFlag, SetAndClear) {
  CancelFlag flag;
  EXPECT_FALSE(flag.is_set());
  flag.set();
  EXPECT_TRUE(flag.is_set());
  flag.clear();
  EXPECT_FALSE(flag.is_set());
}

TEST(CancelledMessage, IsTheFixedText) { EXPECT_EQ(cancelled_message(), "Операция отменена"); }

}  // namespace
}  // namespace launcher
