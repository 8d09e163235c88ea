#include "patch/download_check.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "download_fixture.h"

namespace launcher {
namespace {

using testing::sample_bytes;
using testing::sha256_hex;

// The digest is the same whether the hashing runs on the caller's thread or
// beside it, whatever the pieces the bytes come in and wherever a restart
// falls.
TEST(Sha256StreamTest, BackgroundHashingGivesTheSameDigest) {
  constexpr std::size_t kBlock = 64 * 1024;
  struct Case {
    std::size_t size;
    std::size_t piece;
  };
  const Case cases[] = {
      {0, 1},          {1, 1},         {kBlock - 1, kBlock},  {kBlock, kBlock},     {kBlock + 1, kBlock},
      {kBlock, 7},     {10 * kBlock + 3, 100'000},           {5 * kBlock, 3 * kBlock}, {9 * 1024 * 1024 + 17, 65'536},
  };
  for (const Case& c : cases) {
    const std::string data = sample_bytes(c.size, static_cast<unsigned>(c.size % 97));
    for (const bool background : {false, true}) {
      Sha256Stream hash(background);
      // A false start that a restart throws away.
      hash.update(sample_bytes(3 * kBlock + 5, 42));
      hash.restart();
      for (std::size_t at = 0; at < data.size(); at += c.piece) hash.update(std::string_view(data).substr(at, c.piece));
      EXPECT_EQ(hash.hex_digest(), sha256_hex(data)) << c.size << " in pieces of " << c.piece << ", background "
                                                     << background;
    }
  }
}

// Large files go through the background hashing: a wrong byte deep inside,
// or one byte too many, is still caught.
TEST(DownloadCheckTest, LargeFilesAreCheckedWhole) {
  const std::string data = sample_bytes(DownloadCheck::kBackgroundHashBytes + 12345, 5);
  std::string wrong = data;
  wrong[wrong.size() - 100] ^= 1;
  struct Case {
    const std::string* bytes;
    uint64_t size;
    bool matches;
  };
  const Case cases[] = {{&data, data.size(), true}, {&wrong, data.size(), false}};
  for (const Case& c : cases) {
    DownloadCheck check = DownloadCheck::plain(c.size, /*hash_beside=*/true);
    ASSERT_TRUE(check.restart());
    for (std::size_t at = 0; at < c.bytes->size(); at += 65'536) {
      ASSERT_TRUE(check.consume(std::string_view(*c.bytes).substr(at, 65'536)));
    }
    const auto digest = check.finish();
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ(*digest == sha256_hex(data), c.matches);
  }
  DownloadCheck longer = DownloadCheck::plain(data.size() - 1, /*hash_beside=*/true);
  ASSERT_TRUE(longer.restart());
  EXPECT_FALSE(longer.consume(data));
  ASSERT_TRUE(longer.failure().has_value());
  EXPECT_EQ(longer.failure()->kind, CheckFailure::Kind::TooLong);
}

}  // namespace
}  // namespace launcher
