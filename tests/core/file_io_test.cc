#include "core/file_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/player.h"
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

TEST(FileIo, ReplacedFileKeepsItsPermissions) {
  testing::TempDir temp;
  for (const auto mode : {fs::perms(0600), fs::perms(0640), fs::perms(0755)}) {
    SCOPED_TRACE(static_cast<int>(mode));
    const auto path = temp.write("launcher_settings.toml", "old");
    fs::permissions(path, mode);
    ASSERT_TRUE(write_file_atomically(path, "new").has_value());
    EXPECT_EQ(read_text_file(path).value(), "new");
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::mask, mode);
    fs::remove(path);
  }
}

TEST(FileIo, LinkPlantedUnderTheTemporaryNameIsNeverFollowed) {
  testing::TempDir temp;
  const auto outside = temp.write("outside/precious.txt", "precious");
  for (const auto& link_target : {outside, temp.path() / "outside" / "absent.txt"}) {
    SCOPED_TRACE(link_target.string());
    const auto folder = temp.path() / "per-user";
    fs::remove_all(folder);
    const auto path = temp.write("per-user/feed_seen.json", "old");
    const auto planted = folder / "feed_seen.json.planted";
    fs::create_symlink(link_target, planted);

    auto written = detail::write_file_atomically(
        path, [](std::ostream& out) -> std::expected<void, std::string> { out << "new"; return {}; }, planted);
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_EQ(read_text_file(path).value(), "new");
    EXPECT_EQ(read_text_file(outside).value(), "precious");
    EXPECT_FALSE(fs::exists(temp.path() / "outside" / "absent.txt"));
    EXPECT_TRUE(fs::is_symlink(planted));
    EXPECT_EQ(names_in(folder).size(), 2u);
  }
}

// write_file_atomically(path, text) run as a user that folder permissions
// apply to; the write's error text, empty on success.
std::string write_unprivileged(const fs::path& path, std::string_view text) {
  return testing::run_as_player(testing::the_player(), [&] {
    auto written = write_file_atomically(path, text);
    return written ? std::string() : written.error();
  });
}

TEST(FileIo, FolderThatRefusesNewFilesIsWrittenInPlace) {
  testing::TempDir temp;
  fs::permissions(temp.path(), fs::perms(0755));
  const auto folder = temp.path() / "locked";
  const auto path = temp.write("locked/launcher_settings.toml", "a longer old content");
  fs::permissions(path, fs::perms(0666));
  fs::permissions(folder, fs::perms(0555));

  EXPECT_EQ(write_unprivileged(path, "new"), "");
  EXPECT_EQ(read_text_file(path).value(), "new");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::mask, fs::perms(0666));
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"launcher_settings.toml"});

  // A file that is not writable either keeps its content.
  fs::permissions(path, fs::perms(0444));
  EXPECT_EQ(write_unprivileged(path, "newer"), "Permission denied");
  EXPECT_EQ(read_text_file(path).value(), "new");

  // A link under the name is not the file to overwrite: nothing is written
  // through it, even where the folder takes no new entry.
  const auto victim = temp.write("open/victim.txt", "precious");
  fs::permissions(victim, fs::perms(0666));
  fs::permissions(folder, fs::perms(0755));
  fs::remove(path);
  fs::create_symlink(victim, path);
  fs::permissions(folder, fs::perms(0555));
  EXPECT_EQ(write_unprivileged(path, "newer"), "Permission denied");
  EXPECT_EQ(read_text_file(victim).value(), "precious");
  EXPECT_TRUE(fs::is_symlink(path));

  // Nor a hard link: the file under the name is also the file elsewhere.
  fs::permissions(folder, fs::perms(0755));
  fs::remove(path);
  fs::create_hard_link(victim, path);
  fs::permissions(folder, fs::perms(0555));
  EXPECT_EQ(write_unprivileged(path, "newer"), "Permission denied");
  EXPECT_EQ(read_text_file(victim).value(), "precious");
  EXPECT_EQ(fs::hard_link_count(victim), 2U);
  fs::permissions(folder, fs::perms(0755));
}

TEST(FileIo, ReadTextFile) {
  testing::TempDir temp;
  EXPECT_EQ(read_text_file(temp.write("ok.txt", "привет")).value(), "привет");
  EXPECT_EQ(read_text_file(temp.path() / "missing").error(), "No such file or directory");
  EXPECT_EQ(read_text_file(temp.path()).error(), "Is a directory");
  EXPECT_EQ(read_text_file(temp.write("bad.txt", "a\xff")).error(), "stream did not contain valid UTF-8");
}

TEST(FileIo, ReadsStopAtTheirBound) {
  testing::TempDir temp;
  const std::string mib(std::size_t{1} << 20, 'x');
  const auto path = temp.write("one-mib.txt", mib);
  EXPECT_EQ(read_file_bytes(path, mib.size()).value(), mib);
  EXPECT_EQ(read_file_bytes(path, mib.size() - 1).error(), "file larger than 0 MiB");
  EXPECT_EQ(read_text_file(path, std::size_t{1} << 20).value().size(), mib.size());
}

// The error of `read`, run on a thread of its own; "hangs" when it has not
// ended after a time that only a read that waits for ever reaches (the
// thread is then left to the end of the process).
std::string unless_it_hangs(std::function<std::expected<std::string, std::string>()> read) {
  auto result = std::make_shared<std::promise<std::string>>();
  auto outcome = result->get_future();
  std::thread([read = std::move(read), result] {
    auto bytes = read();
    result->set_value(bytes ? std::string("read ") + std::to_string(bytes->size()) + " bytes" : bytes.error());
  }).detach();
  if (outcome.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return "hangs";
  return outcome.get();
}

// Whatever is no regular file is refused at once, never waited on or read
// for ever: a link to a device that never ends (/dev/zero) or that blocks
// the read (/dev/ptmx, a terminal with nothing to say), a pipe without a
// writer.
TEST(FileIo, WholeFileReadsTakeOnlyARegularFile) {
  testing::TempDir temp;
  fs::create_symlink("/dev/zero", temp.path() / "config.toml");
  fs::create_symlink("/dev/ptmx", temp.path() / "launcher_settings.toml");
  ASSERT_EQ(::mkfifo((temp.path() / "feed_seen.json").c_str(), 0600), 0);
  for (const char* name : {"config.toml", "launcher_settings.toml", "feed_seen.json"}) {
    SCOPED_TRACE(name);
    const fs::path path = temp.path() / name;
    EXPECT_EQ(unless_it_hangs([&] { return read_text_file(path); }), "not a regular file");
    EXPECT_EQ(unless_it_hangs([&] { return read_file_bytes(path, 1 << 20); }), "not a regular file");
  }
}

// Files others put in place: only a regular file within the bound is read,
// through a link too; nothing else at the path is waited on or read for ever.
TEST(FileIo, RegularFileReadsRefuseWhatIsNoRegularFile) {
  testing::TempDir temp;
  const auto text = temp.write("version.json", "привет");
  const auto pipe = temp.path() / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", temp.path() / "device");
  fs::create_symlink(text, temp.path() / "link");
  const std::string bound(1000, 'x');
  temp.write("at-bound", bound);
  temp.write("past-bound", bound + "x");
  temp.write("bad", "a\xff");

  const struct {
    const char* name;
    const char* error;  // null: read
  } cases[] = {
      {"version.json", nullptr}, {"link", nullptr}, {"at-bound", nullptr},
      {"past-bound", "file larger than 1000 bytes"}, {"pipe", "not a regular file"},
      {"device", "not a regular file"}, {"missing", "No such file or directory"}, {".", "Is a directory"},
      {"bad", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    const auto read = read_regular_text_file(temp.path() / c.name, bound.size());
    if (c.error == nullptr) {
      ASSERT_TRUE(read) << c.name << ": " << read.error();
      EXPECT_EQ(*read, read_text_file(temp.path() / c.name).value()) << c.name;
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error(), c.error) << c.name;
    }
  }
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
