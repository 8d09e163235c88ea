// Creating a file exclusively on Linux: nothing already under the name is
// opened, a link (to a file, or to nowhere) least of all.
#include "platform/file_handle.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace launcher::platform {
namespace {

namespace fs = std::filesystem;

TEST(CreateNewFile, MakesAFreshFileAndOpensNothingThatIsThere) {
  testing::TempDir dir;
  const fs::path victim = dir.write("victim.txt", "the player's own file");
  fs::create_symlink(victim, dir.path() / "link");
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  const fs::path existing = dir.write("existing", "kept");

  for (const char* name : {"link", "dangling", "existing"}) {
    const auto opened = open_for_writing(dir.path() / name, WriteMode::CreateNew);
    ASSERT_FALSE(opened) << name;
    EXPECT_EQ(opened.error(), std::errc::file_exists) << name;
  }
  EXPECT_EQ(testing::read_file(victim), "the player's own file");
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere")) << "a dangling link is not created through";
  EXPECT_EQ(testing::read_file(existing), "kept");

  auto fresh = open_for_writing(dir.path() / "fresh", WriteMode::CreateNew);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_FALSE(fresh->write_all("new bytes"));
  const auto size = fresh->size();
  ASSERT_TRUE(size) << size.error().message();
  EXPECT_EQ(*size, 9U);
  EXPECT_FALSE(fresh->close());
  EXPECT_EQ(testing::read_file(dir.path() / "fresh"), "new bytes");
}

}  // namespace
}  // namespace launcher::platform
