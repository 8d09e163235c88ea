#include "patch/zstd_decompress.h"


#include <gtest/gtest.h>

#include "download_fixture.h"
#include "support/temp_dir.h"

namespace launcher {
namespace {

using testing::read_file;
using testing::sample_bytes;
using testing::TempDir;
using testing::zstd_compress;

TEST(ZstdDecompressTest, DecodesValidInput) {
  const std::string first = sample_bytes(700 * 1024, 1);
  const std::string second = sample_bytes(3000, 2);
  // Many times the output buffer out of a small input: the decoder has to be
  // drained after the input is used up.
  const std::string zeros(20 * 1024 * 1024, '\0');
  struct Case {
    const char* name;
    std::string compressed;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"one frame", zstd_compress(first), first},
      {"two frames one after the other", zstd_compress(first) + zstd_compress(second), first + second},
      {"empty frame", zstd_compress(""), ""},
      {"highly compressible", zstd_compress(zeros, 19), zeros},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const auto in = dir.write("in.zst", c.compressed);
    const auto out = dir.path() / "out";
    const auto result = decompress_zst_file(in, out);
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error();
    EXPECT_TRUE(read_file(out) == c.expected) << c.name;
    EXPECT_EQ(read_file(in), c.compressed) << c.name << ": the input stays";
  }
}

TEST(ZstdDecompressTest, RefusesBadInput) {
  const std::string frame = zstd_compress(sample_bytes(300 * 1024));
  struct Case {
    const char* name;
    std::string compressed;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"cut in the middle", frame.substr(0, frame.size() / 2), "Ошибка распаковки Zstd: incomplete frame"},
      {"last byte missing", frame.substr(0, frame.size() - 1), "Ошибка распаковки Zstd: incomplete frame"},
      {"second frame cut", frame + frame.substr(0, 20), "Ошибка распаковки Zstd: incomplete frame"},
      {"empty file", "", "Ошибка распаковки Zstd: incomplete frame"},
      {"not zstd", "plain text, no frame here", "Ошибка распаковки Zstd: Unknown frame descriptor"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const auto result = decompress_zst_file(dir.write("in.zst", c.compressed), dir.path() / "out");
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
}

TEST(ZstdDecompressTest, MissingInputDoesNotCreateOutput) {
  TempDir dir;
  const auto in = dir.path() / "absent.zst";
  const auto out = dir.path() / "out";
  const auto result = decompress_zst_file(in, out);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Ошибка открытия " + in.string() + ": No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(out));
}

TEST(ZstdDecompressTest, OutputThatCannotBeCreated) {
  TempDir dir;
  const auto in = dir.write("in.zst", zstd_compress("x"));
  const auto out = dir.path() / "no-such-folder" / "out";
  const auto result = decompress_zst_file(in, out);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Ошибка создания " + out.string() + ": No such file or directory");
}

TEST(ZstdDecompressTest, LinkAtTheOutputIsReplacedNotWrittenThrough) {
  TempDir dir;
  const std::string content = sample_bytes(5000);
  const auto in = dir.write("in.zst", zstd_compress(content));
  const auto victim = dir.write("victim", "precious");
  const auto out = dir.path() / "out";
  std::filesystem::create_symlink(victim, out);
  ASSERT_TRUE(decompress_zst_file(in, out).has_value());
  EXPECT_FALSE(std::filesystem::is_symlink(out));
  EXPECT_EQ(read_file(out), content);
  EXPECT_EQ(read_file(victim), "precious");
}

}  // namespace
}  // namespace launcher
