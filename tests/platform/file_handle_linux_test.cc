// Opening files on Linux: creating one exclusively opens nothing already
// under the name, a link (to a file, or to nowhere) least of all; a file
// that shares its data with another name is never written; a whole-file
// read opens nothing but a regular file; a written file is put in place
// only while its name still names it, unchanged.
#include "platform/file_handle.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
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

// A hard link under the name shares its file with a name elsewhere: no mode
// writes that file. Truncate makes a fresh file of its own in its place,
// Append finds nothing to resume, CreateNew finds the name taken.
TEST(WriteModes, NeverWriteAFileThatHasAnotherName) {
  testing::TempDir dir;
  const fs::path victim = dir.write("elsewhere/victim.txt", "precious data");
  const struct {
    WriteMode mode;
    std::errc error;  // {} when the open succeeds
    bool name_left;   // whether the planted name is still there afterwards
  } cases[] = {
      {WriteMode::Truncate, {}, true},
      {WriteMode::Append, std::errc::no_such_file_or_directory, false},
      {WriteMode::CreateNew, std::errc::file_exists, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    const fs::path planted = dir.path() / "big.bin.download";
    fs::remove(planted);
    fs::create_hard_link(victim, planted);
    auto opened = open_for_writing(planted, c.mode);
    if (c.error == std::errc{}) {
      ASSERT_TRUE(opened) << opened.error().message();
      EXPECT_FALSE(opened->write_all("the download's bytes"));
      EXPECT_FALSE(opened->close());
      EXPECT_EQ(testing::read_file(planted), "the download's bytes");
      EXPECT_EQ(fs::hard_link_count(planted), 1U);
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), c.error);
    }
    EXPECT_EQ(fs::exists(planted), c.name_left);
    EXPECT_EQ(testing::read_file(victim), "precious data");
    EXPECT_EQ(fs::hard_link_count(victim), c.mode == WriteMode::CreateNew ? 2U : 1U);
  }

  // A file of one name is still emptied or appended to where it is.
  const fs::path own = dir.write("own.download", "kept part");
  auto appended = open_for_writing(own, WriteMode::Append);
  ASSERT_TRUE(appended) << appended.error().message();
  EXPECT_FALSE(appended->write_all(", the rest"));
  EXPECT_FALSE(appended->close());
  EXPECT_EQ(testing::read_file(own), "kept part, the rest");
  auto emptied = open_for_writing(own, WriteMode::Truncate);
  ASSERT_TRUE(emptied) << emptied.error().message();
  EXPECT_EQ(emptied->size().value_or(1), 0U);
}

// Whatever is no regular file at a read's path (a device that blocks or
// never ends, a pipe without a writer, a link to either) is refused at once.
TEST(OpenForReading, OpensNothingButARegularFile) {
  testing::TempDir dir;
  const fs::path text = dir.write("manifest.json", "{}");
  fs::create_symlink(text, dir.path() / "link");
  fs::create_symlink("/dev/ptmx", dir.path() / "terminal");
  fs::create_symlink("/dev/zero", dir.path() / "endless");
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  fs::create_symlink(dir.path() / "pipe", dir.path() / "pipe-link");
  const auto not_regular = not_regular_file_error();
  EXPECT_EQ(not_regular.message(), "not a regular file");
  const struct {
    const char* name;
    LinkPolicy links;
    std::error_code error;  // none: opened
  } cases[] = {
      {"manifest.json", LinkPolicy::Refuse, {}},
      {"link", LinkPolicy::Follow, {}},
      {"link", LinkPolicy::Refuse, std::make_error_code(std::errc::too_many_symbolic_link_levels)},
      {"terminal", LinkPolicy::Follow, not_regular},
      {"endless", LinkPolicy::Follow, not_regular},
      {"pipe", LinkPolicy::Refuse, not_regular},
      {"pipe-link", LinkPolicy::Follow, not_regular},
      {"terminal", LinkPolicy::Refuse, std::make_error_code(std::errc::too_many_symbolic_link_levels)},
      {".", LinkPolicy::Follow, std::make_error_code(std::errc::is_a_directory)},
      {"missing", LinkPolicy::Follow, std::make_error_code(std::errc::no_such_file_or_directory)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto opened = open_for_reading(dir.path() / c.name, c.links);
    if (!c.error) {
      ASSERT_TRUE(opened) << opened.error().message();
      continue;
    }
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.error) << opened.error().message();
  }

  const auto read = read_regular_file(dir.path() / "link", 2);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, "{}");
  EXPECT_EQ(read_regular_file(text, 1).error(), std::errc::file_too_large);
  EXPECT_EQ(read_regular_file(dir.path() / "terminal", 1 << 20).error(), not_regular);
}

// What another program may do to a written file before it is put in place:
// the file installed is only ever the one written, as it was written.
TEST(InstallFile, PutsInPlaceOnlyTheFileThatWasWritten) {
  const struct {
    const char* name;
    std::function<void(const fs::path& written)> meanwhile;
    bool installed;
  } cases[] = {
      {"left alone", [](const fs::path&) {}, true},
      {"removed, and another file made under its name (another launcher's)",
       [](const fs::path& written) {
         fs::remove(written);
         std::ofstream(written) << "another launcher's half of it";
       },
       false},
      {"removed", [](const fs::path& written) { fs::remove(written); }, false},
      {"written to through another descriptor",
       [](const fs::path& written) {
         auto more = open_for_writing(written, WriteMode::Append);
         ASSERT_TRUE(more) << more.error().message();
         EXPECT_FALSE(more->write_all(" and more"));
       },
       false},
      {"a link to it put under its name",
       [](const fs::path& written) {
         const fs::path moved = written.parent_path() / "moved";
         fs::rename(written, moved);
         fs::create_symlink(moved, written);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path target = dir.write("game.pak", "old version");
    const fs::path temp = dir.path() / "game.pak.download";
    auto file = open_for_writing(temp, WriteMode::Truncate);
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_FALSE(file->write_all("the checked bytes"));
    const auto written = file->identity();
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_FALSE(file->close());
    c.meanwhile(temp);

    const std::error_code error = install_file(temp, *written, target, InstallMode{});
    if (c.installed) {
      EXPECT_FALSE(error) << error.message();
      EXPECT_EQ(testing::read_file(target), "the checked bytes");
      EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
      continue;
    }
    EXPECT_EQ(error, file_changed_error()) << error.message();
    EXPECT_EQ(error.message(), "the file changed after it was checked");
    EXPECT_EQ(testing::read_file(target), "old version");
  }
}

// The mode is set on the checked file before it takes the target's name.
TEST(InstallFile, GivesTheModeBeforeTheRename) {
  const mode_t saved = ::umask(027);
  const struct {
    std::optional<uint32_t> permissions;
    bool executable;
    mode_t installed;
  } cases[] = {
      {std::nullopt, false, 0640},
      {0604, false, 0604},
      {std::nullopt, true, 0750},
      {0644, true, 0754},
      {0600, true, 0700},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const fs::path target = dir.path() / "qx.exe";
    const fs::path temp = dir.path() / "qx.exe.download";
    auto file = open_for_writing(temp, WriteMode::Truncate);
    ASSERT_TRUE(file) << file.error().message();
    const auto written = file->identity();
    ASSERT_TRUE(written);
    EXPECT_FALSE(install_file(temp, *written, target, InstallMode{c.permissions, c.executable}));
    struct stat installed {};
    ASSERT_EQ(::stat(target.c_str(), &installed), 0);
    EXPECT_EQ(installed.st_mode & 07777, c.installed) << std::oct << c.permissions.value_or(0) << " " << c.executable;
  }
  ::umask(saved);
}

}  // namespace
}  // namespace launcher::platform
