/*
 * Checks sha256_file against fixed digests and against OpenSSL's one-call SHA256 over generated
 * bytes, the error codes it returns for a missing path, a folder and anything that is not a
 * regular file, and the text format_bytes writes at each unit boundary. Comparing with a digest
 * taken over the whole buffer at once means a streaming hash that drops, repeats or misorders a
 * chunk fails.
 */
#include "core/hashing.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "support/temp_dir.h"

namespace launcher {
namespace {

// The digest of `bytes` computed in one call over the whole buffer.
std::string one_shot_sha256(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string hex;
  // Each byte becomes two lowercase hex digits, high nibble first: 0xBA gives "b" then "a", so the
  // 32-byte digest gives 64 characters.
  for (unsigned char byte : digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0x0F];
  }
  return hex;
}

// Bytes that differ from one position to the next, so a lost or repeated
// chunk changes the digest.
std::string patterned_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  uint32_t state = 2463534242u;
  // Each byte is the low 8 bits of a 32-bit xorshift state advanced once per byte, so a given size
  // always yields the same bytes.
  for (char& c : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    c = static_cast<char>(state & 0xFF);
  }
  return bytes;
}

TEST(Sha256File, MatchesKnownAndIndependentDigests) {
  testing::TempDir dir;
  struct Case {
    std::string name;
    std::string content;
    std::string expected;
  };
  // The case names take 65536 bytes as one buffer: exactly one, one byte past it, and several plus
  // a partial tail of 123.
  const std::vector<Case> cases = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"one buffer", patterned_bytes(65536), ""},
      {"one buffer and a byte", patterned_bytes(65537), ""},
      {"several buffers", patterned_bytes(3 * 65536 + 123), ""},
  };
  for (const Case& c : cases) {
    const auto path = dir.write(c.name, c.content);
    // An empty expected digest means the reference is computed by the one-call hash.
    const std::string expected = c.expected.empty() ? one_shot_sha256(c.content) : c.expected;
    const auto digest = sha256_file(path);
    ASSERT_TRUE(digest.has_value()) << c.name << ": " << digest.error().message();
    EXPECT_EQ(*digest, expected) << c.name;
  }
}

TEST(Sha256File, ReturnsTheSystemError) {
  testing::TempDir dir;
  const auto missing = sha256_file(dir.path() / "missing.bin");
  ASSERT_FALSE(missing.has_value());
  // error_code equality compares category as well as value, so the codes must come back in the
  // generic category.
  EXPECT_EQ(missing.error(), std::error_code(ENOENT, std::generic_category()));

  const auto folder = sha256_file(dir.path());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), std::error_code(EISDIR, std::generic_category()));
}

// A game file that is a link to a device that never ends or blocks, or a
// pipe, is refused at once rather than hashed for ever.
TEST(Sha256File, HashesOnlyARegularFile) {
  testing::TempDir dir;
  std::filesystem::create_symlink("/dev/zero", dir.path() / "endless.pak");
  std::filesystem::create_symlink("/dev/ptmx", dir.path() / "terminal.pak");
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.pak").c_str(), 0600), 0);
  for (const char* name : {"endless.pak", "terminal.pak", "pipe.pak"}) {
    const auto digest = sha256_file(dir.path() / name);
    ASSERT_FALSE(digest.has_value()) << name;
    EXPECT_EQ(digest.error().message(), "not a regular file") << name;
  }
}

TEST(FormatBytes, WritesEachRange) {
  struct Case {
    uint64_t bytes;
    const char* text;
  };
  constexpr uint64_t kTiB = 1024ull * 1024 * 1024 * 1024;
  // 1536 / 1024 gives "1.50 KB"; 1048575 is still below 1048576, so it stays in KB and rounds to
  // "1024.00 KB". GB is the largest unit: 2 TiB prints as 2048.00 GB.
  const std::vector<Case> cases = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.00 KB"},
      {1536, "1.50 KB"},
      {1048575, "1024.00 KB"},
      {1048576, "1.00 MB"},
      {5 * 1048576 + 262144, "5.25 MB"},
      {1073741823, "1024.00 MB"},
      {1073741824, "1.00 GB"},
      {2 * kTiB, "2048.00 GB"},
      {UINT64_MAX, "17179869184.00 GB"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_bytes(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace launcher
