#include "patch/paths.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace launcher {
namespace {

constexpr std::string_view kEmpty = "путь пустой";
constexpr std::string_view kAbsolute = "абсолютные пути запрещены";
constexpr std::string_view kEscapes = "путь выходит за пределы каталога игры";
constexpr std::string_view kNoSegments = "путь не содержит допустимых сегментов";

TEST(ValidateRelativePath, AcceptsAndNormalises) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"data/sub/file.bin", "data/sub/file.bin"},
      {"data\\sub\\file.bin", "data/sub/file.bin"},
      {"./data//sub/file.bin/", "data/sub/file.bin"},
      {"  data/x.bin \t", "data/x.bin"},
      {"\u00A0data/x.bin\u3000", "data/x.bin"},
      {"data/./x", "data/x"},
      {"data/ab:c", "data/ab:c"},
      {"1:x", "1:x"},
      {"data/file. ", "data/file."},  // the trailing blank of the whole text is trimmed
      {"data/x. /y", "data/x. /y"},
      {"CON/nul.txt", "CON/nul.txt"},
      {"...", "..."},
      {"..a/b..", "..a/b.."},
      {"данные/файл.bin", "данные/файл.bin"},
  };
  for (const auto& c : cases) {
    const auto result = validate_relative_path(c.input);
    ASSERT_TRUE(result.has_value()) << c.input << ": " << result.error();
    EXPECT_EQ(*result, c.expected) << c.input;
  }
}

TEST(ValidateRelativePath, RefusesEveryEscape) {
  struct Case {
    std::string input;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"", kEmpty},
      {" \t\n ", kEmpty},
      {"/data/x", kAbsolute},
      {"\\data\\x", kAbsolute},
      {"/", kAbsolute},
      {"\\", kAbsolute},
      {"C:\\data\\x", kAbsolute},
      {"C:/data/x", kAbsolute},
      {"C:data\\x", kAbsolute},
      {"c:", kAbsolute},
      {"\\\\server\\share\\x", kAbsolute},
      {"//server/share/x", kAbsolute},
      {"\\\\?\\C:\\x", kAbsolute},
      {"\\\\.\\COM1", kAbsolute},
      {"..", kEscapes},
      {"../x", kEscapes},
      {"data/../data/x", kEscapes},
      {"data\\..\\..\\x", kEscapes},
      {"a/b/..", kEscapes},
      {"a/..\\b", kEscapes},
      {"data/a:b", kAbsolute},
      {"data/C:", kAbsolute},
      {"data\\z:\\x", kAbsolute},
      {"..\\C:", kEscapes},  // the first bad component decides
      {"data/C:/..", kAbsolute},
      {".", kNoSegments},
      {"./.", kNoSegments},
      {".\\.\\", kNoSegments},
      {std::string("data/a\0b", 8), kNoSegments},
  };
  for (const auto& c : cases) {
    const auto result = validate_relative_path(c.input);
    ASSERT_FALSE(result.has_value()) << c.input << " gave " << *result;
    EXPECT_EQ(result.error(), c.error) << c.input;
  }
}

TEST(JoinManifestPath, StaysUnderTheGameFolder) {
  const auto joined = join_manifest_path("/games/dovrik", "data\\x.bin");
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(joined->string(), "/games/dovrik/data/x.bin");

  const auto nested = join_manifest_path("/games/dovrik/", " ./a//b/c.txt ");
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(nested->string(), "/games/dovrik/a/b/c.txt");

  const auto relative_folder = join_manifest_path("game", "x");
  ASSERT_TRUE(relative_folder.has_value());
  EXPECT_EQ(relative_folder->string(), "game/x");
}

TEST(JoinManifestPath, PassesTheRuleErrorUnchanged) {
  const auto escaped = join_manifest_path("/games/dovrik", "a/../../etc/passwd");
  ASSERT_FALSE(escaped.has_value());
  EXPECT_EQ(escaped.error(), kEscapes);
  const auto absolute = join_manifest_path("/games/dovrik", "/etc/passwd");
  ASSERT_FALSE(absolute.has_value());
  EXPECT_EQ(absolute.error(), kAbsolute);
}

TEST(WindowsPathSyntax, PrefixesAndAbsoluteForms) {
  struct Case {
    std::string path;
    std::size_t prefix;
    bool absolute;
  };
  const std::vector<Case> cases = {
      {"C:", 2, false},
      {"C:x", 2, false},
      {"C:\\x", 2, true},
      {"C:/x", 2, true},
      {"\\\\server\\share\\x", 14, true},
      {"//server/share", 14, true},
      {"\\\\server", 8, true},
      {"\\\\?\\C:\\x", 6, true},
      {"\\\\?\\UNC\\server\\share\\x", 20, true},
      {"\\\\?\\name\\x", 8, true},
      {"\\\\.\\COM1\\x", 8, true},
      {"\\x", 0, false},
      {"/x", 0, false},
      {"x/y", 0, false},
      {"1:\\x", 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windows_prefix_length(c.path), c.prefix) << c.path;
    EXPECT_EQ(is_windows_absolute(c.path), c.absolute) << c.path;
  }
}

}  // namespace
}  // namespace launcher
