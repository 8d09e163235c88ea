#include "core/text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace launcher {
namespace {

TEST(TrimUnicodeWhitespace, TrimsEveryWhiteSpaceCodePointAtBothEnds) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"ru", "ru"},
      {" \t\n\v\f\r ru \r\n", "ru"},
      {"\xC2\x85ru\xC2\xA0", "ru"},                        // NEL, NO-BREAK SPACE
      {"\xE1\x9A\x80ru\xE2\x80\x8A", "ru"},                // OGHAM SPACE MARK, HAIR SPACE
      {"\xE2\x80\x80\xE2\x80\xA8ru\xE2\x80\xA9", "ru"},    // EN QUAD, LINE/PARAGRAPH SEPARATOR
      {"\xE2\x80\xAFru\xE2\x81\x9F\xE3\x80\x80", "ru"},    // NARROW NBSP, MEDIUM MATH SPACE, IDEOGRAPHIC SPACE
      {" a b ", "a b"},                                    // inner blanks stay
      {"\xE2\x80\x8Bru\xE2\x80\x8B", "\xE2\x80\x8Bru\xE2\x80\x8B"},  // ZERO WIDTH SPACE is not white space
      {"\xEF\xBB\xBFru", "\xEF\xBB\xBFru"},                // BYTE ORDER MARK is not white space
      {" \xD0\xA0\xD1\x83\xD1\x81 ", "\xD0\xA0\xD1\x83\xD1\x81"},  // Cyrillic kept whole
      {" \xA0ru\xC2", "\xA0ru\xC2"},                       // stray bytes are never trimmed
      {"\xC2\xA0 \xE3\x80\x80", ""},
      {" \xE3\x80", "\xE3\x80"},                        // a cut-off sequence stays
  };
  for (const Case& c : cases) EXPECT_EQ(trim_unicode_whitespace(c.input), c.expected) << c.input;
}

TEST(AsciiLowercase, ChangesOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lowercase("RU Russian-1"), "ru russian-1");
  EXPECT_EQ(ascii_lowercase("\xD0\xA0\xD1\x83\xD1\x81"), "\xD0\xA0\xD1\x83\xD1\x81");  // "Рус" stays
}

TEST(DebugQuote, EscapesAsTheReadersMessagesShowIt) {
  EXPECT_EQ(debug_quote("a \"b\"\n"), "\"a \\\"b\\\"\\n\"");
  EXPECT_EQ(debug_quote(std::string("\\\t\r\0\x01\x7f", 6)), "\"\\\\\\t\\r\\0\\u{1}\\u{7f}\"");
  EXPECT_EQ(debug_quote("\xD0\xA0"), "\"\xD0\xA0\"");  // UTF-8 passes unchanged
}

}  // namespace
}  // namespace launcher
