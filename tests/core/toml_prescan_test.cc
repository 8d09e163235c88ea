/*
 * Checks the pre-scan that find_text_fault runs over TOML text before toml++ parses it. Valid
 * samples must measure exactly as deep as tree_depth finds in the parsed tree. Texts of about 100
 * KB nested past kMaxNestingDepth must be refused as TooDeep at a given line and column, both by
 * parse_document and by the four file readers. Non-ASCII text must read inside strings and
 * comments and be refused elsewhere, naming the character and its position. parse_document's error
 * must start with a "TOML parse error at line L, column C" header and end with the fault's
 * message, and a long line is shown as an excerpt whose caret still falls on the faulty character.
 */
#include "core/toml_prescan.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "core/bundle.h"
#include "core/config.h"
#include "core/settings.h"
#include "core/toml_record.h"

namespace launcher::toml_record {
namespace {

using ::testing::HasSubstr;

// The depth the scanner measures, taken from the parsed tree: every keyed
// member and every array or table counts at its distance from the root.
std::size_t tree_depth(const toml::node& node, std::size_t depth) {
  // The node's own level is the floor, so a scalar or an empty table or array adds nothing beyond
  // where it sits.
  std::size_t deepest = depth;
  if (const auto* table = node.as_table()) {
    // Every table member counts one level below its table, scalar or not: "a = 1" measures 1 and
    // "a.b.c = 1" measures 3 (a at 1, b at 2, c at 3).
    for (const auto& [key, member] : *table) deepest = std::max(deepest, tree_depth(member, depth + 1));
  } else if (const auto* array = node.as_array()) {
    // Array elements add a level only when they are arrays or tables themselves: "x = [[1]]"
    // measures 2 (x at 1, the inner array at 2), and the scalar 1 adds nothing.
    for (const auto& element : *array) {
      if (element.is_table() || element.is_array()) deepest = std::max(deepest, tree_depth(element, depth + 1));
    }
  }
  return deepest;
}

// The scanner must measure valid text exactly as deep as the parser builds
// it, whatever strings, comments and layouts hide brackets, dots and quotes.
TEST(TomlPrescan, MeasuresValidTextAsDeepAsItsTree) {
  // Brackets, dots and quotes hide in comments, basic and literal strings, multi-line strings
  // ending in runs of quotes, inline tables and dates, so a scanner that misreads any of them
  // measures the wrong depth.
  const std::vector<std::string> samples = {
      "",
      "# only a comment [[[ {{{ a.b.c\n",
      "a = 1",
      "a.b.c = 1\r\nd = 2\r\n",
      "a . b\t.\tc = true",
      "\"a.b\".'c.d'.e = 1",
      "[a.b.c]\nd = 1\n",
      "[ a . \"b.c\" ]   # [x.y.z.w]\nd.e = 1",
      "[[a.b]]\nc = 1\n[[a.b]]\nd.e = 2\n",
      "[a]\n[a.b.c.d]\n[e]\nf = 1\n",
      "x = [[1, [2, [3]]], [], {}]",
      "x = [\n  # [[[[ comment\n  [1,\n   2], # ]]\n  [[{a.b = [1]}]],\n]\n",
      "x = { a = { b.c = { d = [ { e = 1 } ] } }, f = 2 }",
      "x = {}\ny = { }\nz = [{}, {a = {}}]",
      "s = \"[{\\\"a.b.c\\\"\" # ]\nt = 'x[[y' \nu = [\"]\", '[', \"\\\\\"]",
      "m = \"\"\"\n[not.a.header]\n\\\"\"\"  \"\" \"\nstill \"\" text\n\"\"\"\"\"\n[a.b]\nc = 1",
      "l = '''\n[[x.y.z]]\nit's '' here\n'''''\n[a.b.c]\nd = [[1]]",
      "e = \"\"\nf = ''\n[g.h]\ni = \"\" # \"\nj = [[[]]]",
      R"(q = ["""a"""", [[1]]])" "\n" R"(r = ['''b'''', [[2]]])",
      R"(e = "\"[[[")" "\n" R"(m = """\"""[[[""")" "\n" R"(w = ['c:\', [3]])",
      "d = 1979-05-27 07:32:00Z\nt = [1979-05-27T00:32:00.999999-07:00, 07:32:00]\n[a.b]\nc = 1.5e3",
      "n = [1.5, -2, +3, 0x1F, inf, nan, true]\nk.l = { m = [ [ 1.0 ] ] }",
      "a = [ { b = [ { c = [ { d = 1 } ] } ] } ]",
      "[a]\nb = 1\n\n[[c.d.e]]\nf = [{g = {h.i = 1}}]\n",
  };
  for (const auto& text : samples) {
    SCOPED_TRACE(text);
    toml::table table;
    try {
      // A sample that is not valid TOML fails here instead of testing the scanner.
      table = toml::parse(text);
    } catch (const toml::parse_error& error) {
      FAIL() << "sample is not valid TOML: " << error.description();
    }
    const std::size_t depth = tree_depth(table, 0);
    // With the limit equal to the tree's depth the text passes, and one less must refuse it, so
    // the scanner counts exactly. The empty sample has depth 0 and skips the second check, where
    // depth - 1 would wrap around.
    EXPECT_EQ(find_text_fault(text, depth), std::nullopt) << "depth " << depth;
    if (depth > 0) {
      EXPECT_NE(find_text_fault(text, depth - 1), std::nullopt) << "depth " << depth;
    }
  }
}

std::string repeated(std::string_view piece, std::size_t count) {
  std::string text;
  text.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i) text += piece;
  return text;
}

// Where the TooDeep fault is expected; a column of 0 leaves the column unchecked.
struct HostileCase {
  const char* what;
  std::string text;
  std::size_t line;
  std::size_t column;
};

// About 100 KB each: what a broken or hostile file can hold.
std::vector<HostileCase> hostile_cases() {
  // 50,000 pieces of "a." make about 100 KB. In each row K stands for kMaxNestingDepth, and the
  // column is that of the first level past K.
  const std::size_t parts = 50'000;
  return {
      {"dotted key", repeated("a.", parts) + "a = 1\n", 1, 2 * kMaxNestingDepth + 1},
      {"table header", "[" + repeated("a.", parts) + "a]\n", 1, 2 * kMaxNestingDepth + 2},
      {"array-of-tables header", "[[" + repeated("a.", kMaxNestingDepth - 1) + "a]]\n", 1, 2 * kMaxNestingDepth + 2},
      {"header under a valid line", "ok = 1\n[" + repeated("\"q\" . ", parts) + "z]\n", 2, 6 * kMaxNestingDepth + 2},
      {"arrays", "x = " + repeated("[", parts) + repeated("]", parts) + "\n", 1, kMaxNestingDepth + 5},
      {"inline tables", "x = " + repeated("{a = ", parts) + "1" + repeated("}", parts) + "\n", 1, 0},
      {"dotted key in an inline table", "x = {" + repeated("a.", parts) + "a = 1}\n", 1, 2 * kMaxNestingDepth + 4},
      {"arrays across lines", "x = [\n" + repeated("[\n", parts) + "]\n", kMaxNestingDepth + 1, 1},
  };
}

TEST(TomlPrescan, HostileDepthIsRefusedBeforeTheParserRecursesIntoIt) {
  for (const auto& c : hostile_cases()) {
    SCOPED_TRACE(c.what);
    // With no limit passed, the expected positions above assume the limit is kMaxNestingDepth.
    const auto fault = find_text_fault(c.text);
    ASSERT_TRUE(fault.has_value());
    EXPECT_EQ(fault->kind, TextFault::Kind::TooDeep);
    EXPECT_EQ(fault->line, c.line);
    if (c.column != 0) {
      EXPECT_EQ(fault->column, c.column);
    }

    // parse_document must refuse the text at the scanner's position. Its fixed message names 128
    // levels, so the message and the columns above agree only while kMaxNestingDepth is 128.
    auto parsed = parse_document(c.text);
    ASSERT_FALSE(parsed.has_value());
    const std::string& error = parsed.error();
    EXPECT_TRUE(error.starts_with(fmt::format("TOML parse error at line {}, column {}\n", fault->line, fault->column)))
        << error.substr(0, 200);
    EXPECT_TRUE(error.ends_with("\nnested too deeply: more than 128 levels of tables, arrays and dotted keys"))
        << error.substr(0, 200);
    // The excerpt of a 100 KB line stays readable.
    EXPECT_LT(error.size(), 600u);
  }
}

TEST(TomlPrescan, EveryFileReaderReportsTheDepthAsItsError) {
  // Each reader's error text, or none when it read the text.
  auto error_of = [](const auto& result) { return result ? std::string() : result.error(); };
  const std::vector<std::pair<const char*, std::function<std::string(const std::string&)>>> readers = {
      {"config.toml", [&](const std::string& t) { return error_of(parse_config_text(t)); }},
      {"settings", [&](const std::string& t) { return error_of(parse_launcher_settings(t)); }},
      {"bundle", [&](const std::string& t) { return error_of(parse_launcher_bundle(t)); }},
      {"preview", [&](const std::string& t) { return error_of(parse_preview_file(t)); }},
  };
  for (const auto& c : hostile_cases()) {
    for (const auto& [name, read] : readers) {
      SCOPED_TRACE(fmt::format("{}: {}", name, c.what));
      EXPECT_THAT(read(c.text), HasSubstr("nested too deeply"));
    }
  }
}

// Non-ASCII text where TOML allows it: strings of every kind, keys in
// quotes, comments. Each sample reads, with the values the library gives.
TEST(TomlPrescan, NonAsciiInStringsAndCommentsStillReads) {
  struct Case {
    std::string text;
    std::string key;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"# язык: комментарий [x] \"\n lang = \"ru\" # по-русски ''' \"\"\"\n", "lang", "ru"},
      {"name = \"Доврик\"", "name", "Доврик"},
      {"name = 'Доврик'", "name", "Доврик"},
      {"\"ключ\" = 1\n'ещё' = \"значение\"", "ещё", "значение"},
      {"[ \"таблица\" . 'вложенная' ] # заголовок\nkey = \"ё\"", "таблица.вложенная.key", "ё"},
      {"m = \"\"\"\nпривет\nмир\"\"\"", "m", "привет\nмир"},
      {"m = \"\"\"\\\"привет\\\\\\n\\tмир\"\"\"", "m", "\"привет\\\n\tмир"},
      {"m = '''\\привет\\'''", "m", "\\привет\\"},
      {"p = 'C:\\игры\\клиент'", "p", "C:\\игры\\клиент"},
      {"m = \"\"\"a \\\n   b привет\"\"\"", "m", "a b привет"},
      {"m = \"\"\"\\\n  \\u044F ё\"\"\"", "m", "я ё"},
      {"m = \"\"\"я\"\"\"\"\"", "m", "я\"\""},
      {"s = \"# \\\" я\" # ещё", "s", "# \" я"},
      {"s = \"\\u044F\\U0001F600\"", "s", "я\U0001F600"},
      {"a = [ # я\n  \"ё\", # ж\n]", "a[0]", "ё"},
      {"t = { \"ключ\" = \"значение\", b = 'ж' }", "t.ключ", "значение"},
      {"\xEF\xBB\xBF" "a = \"я\"", "a", "я"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto fault = find_text_fault(c.text);
    // The streamed message is evaluated only when the expectation fails, so fault->message is read
    // only when fault holds a value.
    EXPECT_FALSE(fault.has_value()) << fault->message;
    auto parsed = parse_document(c.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    // at_path takes dotted keys and "[0]" indexes; a missing key or a non-string value gives
    // "<missing>", so the mismatch shows in the failure.
    const auto value = toml::node_view<const toml::node>(*parsed).at_path(c.key).value<std::string>();
    EXPECT_EQ(value.value_or("<missing>"), c.value);
  }
}

// Every non-ASCII character outside strings and comments, and the two shapes
// inside basic strings that the library cannot take, are refused at their
// place before the library sees them.
TEST(TomlPrescan, NonAsciiWhereTheLibraryWouldMisreadItIsRefused) {
  using Kind = TextFault::Kind;
  struct Case {
    std::string text;
    Kind kind;
    std::size_t line;
    std::size_t column;
    std::string message;
  };
  const std::string outside = " outside a string or comment: TOML allows only ASCII characters there";
  const std::string escape = " after a backslash: not an escape sequence";
  const std::vector<Case> cases = {
      {"язык = \"ru\"", Kind::NonAscii, 1, 1, "character 'я' (U+044F)" + outside},
      {"a = 1я", Kind::NonAscii, 1, 6, "character 'я' (U+044F)" + outside},
      {"a = \"x\" я", Kind::NonAscii, 1, 9, "character 'я' (U+044F)" + outside},
      {"a = 1\n[таблица]", Kind::NonAscii, 2, 2, "character 'т' (U+0442)" + outside},
      {"[a] ё", Kind::NonAscii, 1, 5, "character 'ё' (U+0451)" + outside},
      {"[[a]]ж = 1", Kind::NonAscii, 1, 6, "character 'ж' (U+0436)" + outside},
      {"a.я = 1", Kind::NonAscii, 1, 3, "character 'я' (U+044F)" + outside},
      {"a = [1, я]", Kind::NonAscii, 1, 9, "character 'я' (U+044F)" + outside},
      {"a = [\n  1,\n  'x' я]", Kind::NonAscii, 3, 7, "character 'я' (U+044F)" + outside},
      {"t = { я = 1 }", Kind::NonAscii, 1, 7, "character 'я' (U+044F)" + outside},
      {"a = \"x\"\xC2\xA0", Kind::NonAscii, 1, 8, "character '\xC2\xA0' (U+00A0)" + outside},
      {"a = 1\xFF", Kind::NonAscii, 1, 6, "byte 0xFF (not UTF-8)" + outside},
      {"a = 1\n\xEF\xBB\xBF" "b = 2", Kind::NonAscii, 2, 1, "character '\xEF\xBB\xBF' (U+FEFF)" + outside},
      {"a b = \"ok\" ё", Kind::NonAscii, 1, 12, "character 'ё' (U+0451)" + outside},
      // Quotes glued to an unquoted value start no string: the library reads
      // the whole run up to a value's end before it knows what it holds.
      {"n = 7e\"httpNNа\"", Kind::NonAscii, 1, 14, "character 'а' (U+0430)" + outside},
      {"a = [1'ё']", Kind::NonAscii, 1, 8, "character 'ё' (U+0451)" + outside},
      {"b = true\"ж\"", Kind::NonAscii, 1, 10, "character 'ж' (U+0436)" + outside},
      {"d = 1979-05-27 07:32:00\"я\"", Kind::NonAscii, 1, 25, "character 'я' (U+044F)" + outside},
      {"m = \"\"\"\\я\"\"\"", Kind::NonAsciiEscape, 1, 9, "character 'я' (U+044F)" + escape},
      {"m = \"\"\"\\ \tя\n\"\"\"", Kind::NonAsciiEscape, 1, 11, "character 'я' (U+044F)" + escape},
      {"s = \"\\ё\"", Kind::NonAsciiEscape, 1, 7, "character 'ё' (U+0451)" + escape},
      {"\"\"\"\\я\"\"\" = 1", Kind::NonAsciiEscape, 1, 5, "character 'я' (U+044F)" + escape},
      {"m = \"\"\"x\\\n  привет\"\"\"", Kind::NonAsciiAfterLineContinuation, 2, 3, ""},
      {"m = \"\"\"x\\  \r\n\r\n\t привет\"\"\"", Kind::NonAsciiAfterLineContinuation, 3, 3, ""},
      {"a = [\"\"\"\\\n\\\nж\"\"\"]", Kind::NonAsciiAfterLineContinuation, 3, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto fault = find_text_fault(c.text);
    ASSERT_TRUE(fault.has_value());
    EXPECT_EQ(fault->kind, c.kind);
    EXPECT_EQ(fault->line, c.line);
    EXPECT_EQ(fault->column, c.column);
    // An empty message leaves the text unchecked, as in the line-continuation rows.
    if (!c.message.empty()) {
      EXPECT_EQ(fault->message, c.message);
    }

    auto parsed = parse_document(c.text);
    ASSERT_FALSE(parsed.has_value());
    // The error repeats the scanner's position in its header and ends with the scanner's message
    // after a line break.
    EXPECT_TRUE(parsed.error().starts_with(fmt::format("TOML parse error at line {}, column {}\n", c.line, c.column)))
        << parsed.error();
    EXPECT_TRUE(parsed.error().ends_with("\n" + fault->message)) << parsed.error();
  }
}

TEST(TomlPrescan, EveryFileReaderRefusesABareCyrillicKey) {
  const std::string text = "[updater]\nязык = \"ru\"\n";
  const auto refused = ::testing::AllOf(::testing::HasSubstr("TOML parse error at line 2, column 1\n"),
                                        ::testing::EndsWith("outside a string or comment: TOML allows only ASCII "
                                                            "characters there"));
  EXPECT_THAT(parse_config_text(text).error(), refused);
  EXPECT_THAT(parse_launcher_bundle(text).error(), refused);
  EXPECT_THAT(parse_preview_file(text).error(), refused);
  EXPECT_THAT(parse_launcher_settings(text).error(), refused);
}

TEST(TomlPrescan, LongLinesAreShownAsAnExcerptAroundTheFault) {
  // A plain syntax error far into a long line: the caret still points at it.
  const std::string text = "x = [" + repeated("1, ", 100) + "?]\n";
  auto parsed = parse_document(text);
  ASSERT_FALSE(parsed.has_value());
  const std::string& error = parsed.error();
  // The excerpt starts with "…", so the start of the line is cut off.
  EXPECT_TRUE(error.starts_with("TOML parse error at line 1, column 306\n  |\n1 | …")) << error;
  const auto excerpt_start = error.find("1 | ") + 4;
  const auto excerpt = error.substr(excerpt_start, error.find('\n', excerpt_start) - excerpt_start);
  const auto caret_line_start = error.find('\n', excerpt_start) + 1;
  const auto caret_line = error.substr(caret_line_start, error.find('\n', caret_line_start) - caret_line_start);
  // "  |" then spaces up to the fault: the character above the caret is '?'.
  const std::size_t caret = caret_line.find('^') - 3;
  const std::string_view shown = excerpt;
  std::size_t characters = 0;
  std::size_t byte = 0;
  // Characters are counted by their lead bytes (top two bits not 10), because "…" is several bytes
  // but one character. The loop stops after caret - 1 characters.
  for (; byte < shown.size() && characters < caret - 1; ++byte) {
    if ((static_cast<unsigned char>(shown[byte]) & 0xC0) != 0x80) ++characters;
  }
  while (byte < shown.size() && (static_cast<unsigned char>(shown[byte]) & 0xC0) == 0x80) ++byte;
  // Checked first, so an excerpt that is too short fails here instead of being read past its end.
  ASSERT_LT(byte, shown.size()) << error;
  EXPECT_EQ(shown[byte], '?') << error;
}

}  // namespace
}  // namespace launcher::toml_record
