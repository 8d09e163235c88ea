// Making an installed program startable on Linux: which execute bits a file
// gets, and which files are left alone.
#include "platform/process.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace launcher::platform {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
  struct stat facts {};
  EXPECT_EQ(::lstat(path.c_str(), &facts), 0) << path;
  return facts.st_mode & 07777;
}

// A check that vouches for every file.
std::expected<void, std::string> trusted(FileHandle&) { return {}; }

// Sets the process's umask for one scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t saved_;
};

TEST(MakeStartable, OwnerAlwaysGroupAndOthersWhereTheyReadAndTheUmaskAllows) {
  struct Case {
    mode_t before;
    mode_t umask;
    mode_t after;
  };
  const Case cases[] = {
      {0644, 022, 0755},  // the usual installed file
      {0600, 022, 0700},  // private stays private
      {0640, 022, 0750},
      {0604, 022, 0705},
      {0644, 077, 0744},  // the umask keeps group and others from executing
      {0664, 002, 0775},
      {0644, 027, 0754},
      {0444, 022, 0555},  // read-only stays read-only
      {0400, 000, 0500},
      {0755, 077, 0755},  // already executable: untouched
      {0711, 022, 0711},
      {0744, 022, 0744},  // the owner's bit alone decides
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    // The case before may have left it read-only, which only root could write.
    fs::remove(dir.path() / "client");
    const fs::path program = dir.write("client", "#!/bin/sh\n");
    ASSERT_EQ(::chmod(program.c_str(), c.before), 0);
    {
      ScopedUmask mask(c.umask);
      const auto made = make_startable(program, trusted);
      ASSERT_TRUE(made) << made.error();
    }
    EXPECT_EQ(mode_of(program), c.after) << std::oct << c.before << " with umask " << c.umask;
  }
}

TEST(MakeStartable, LeavesLinksFoldersAndMissingFilesAlone) {
  testing::TempDir dir;
  const fs::path real = dir.write("real", "#!/bin/sh\n");
  ASSERT_EQ(::chmod(real.c_str(), 0644), 0);
  const fs::path link = dir.path() / "link";
  fs::create_symlink(real, link);
  const fs::path folder = dir.path() / "folder";
  fs::create_directory(folder);
  ASSERT_EQ(::chmod(folder.c_str(), 0644), 0);

  EXPECT_TRUE(make_startable(link, trusted));
  EXPECT_EQ(mode_of(real), 0644U) << "the file behind a link is not the verified one";
  EXPECT_TRUE(make_startable(folder, trusted));
  EXPECT_EQ(mode_of(folder), 0644U);
  const auto missing = make_startable(dir.path() / "missing", trusted);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

// The check reads the very file whose mode changes, and only a file that
// would change is read: a refusal leaves the mode as it was.
TEST(MakeStartable, AddsBitsOnlyToAFileTheCheckVouchesFor) {
  testing::TempDir dir;
  const fs::path program = dir.write("client", "#!/bin/sh\n");
  ASSERT_EQ(::chmod(program.c_str(), 0644), 0);
  std::string seen;
  const StartableCheck refuse = [&](FileHandle& file) -> std::expected<void, std::string> {
    char bytes[64];
    const auto got = file.read(bytes, sizeof bytes);
    if (got) seen.assign(bytes, *got);
    return std::unexpected(std::string("not the verified client"));
  };
  const auto refused = make_startable(program, refuse);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "not the verified client");
  EXPECT_EQ(seen, "#!/bin/sh\n");
  EXPECT_EQ(mode_of(program), 0644U);

  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  seen.clear();
  EXPECT_TRUE(make_startable(program, refuse)) << "an executable file needs no check";
  EXPECT_EQ(seen, "");
  EXPECT_EQ(mode_of(program), 0755U);
}

}  // namespace
}  // namespace launcher::platform
