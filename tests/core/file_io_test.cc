#include "core/file_io.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

TEST(FileIo, WriteCreatesFoldersAndReplacesWholeFile) {
  testing::TempDir temp;
  const auto path = temp.path() / "a" / "b" / "state.json";
  ASSERT_TRUE(write_file_atomically(path, "a long first version of the file").has_value());
  ASSERT_TRUE(write_file_atomically(path, "short").has_value());
  EXPECT_EQ(read_text_file(path).value(), "short");
  EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{"state.json"});  // no temporary left
}

TEST(FileIo, WriteFailuresCarryTheSystemTextAndLeaveNoTemporary) {
  testing::TempDir temp;
  temp.write("blocker", "x");
  auto under_file = write_file_atomically(temp.path() / "blocker" / "state.json", "text");
  ASSERT_FALSE(under_file.has_value());
  EXPECT_EQ(under_file.error(), "Not a directory");

  fs::create_directories(temp.path() / "target" / "inside");
  auto over_folder = write_file_atomically(temp.path() / "target", "text");
  ASSERT_FALSE(over_folder.has_value());
  EXPECT_FALSE(over_folder.error().empty());
  EXPECT_TRUE(fs::is_directory(temp.path() / "target" / "inside"));
  EXPECT_EQ(names_in(temp.path()).size(), 2u);  // "blocker" and "target" only
}

TEST(FileIo, ReadTextFile) {
  testing::TempDir temp;
  EXPECT_EQ(read_text_file(temp.write("ok.txt", "привет")).value(), "привет");
  EXPECT_EQ(read_text_file(temp.path() / "missing").error(), "No such file or directory");
  EXPECT_EQ(read_text_file(temp.path()).error(), "Is a directory");
  EXPECT_EQ(read_text_file(temp.write("bad.txt", "a\xff")).error(), "stream did not contain valid UTF-8");
}

TEST(FileIo, Utf8Validation) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"plain", true},
      {"\xd0\xbf\xe2\x82\xac\xf0\x9f\x98\x80", true},
      {"\xc0\xaf", false},
      {"\xe0\x80\xaf", false},
      {"\xed\xa0\x80", false},  // overlong, surrogate
      {"\xf4\x90\x80\x80", false},
      {"\xe2\x82", false},
      {"\x80", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_utf8(text), valid) << ::testing::PrintToString(text);
}

}  // namespace
}  // namespace launcher
