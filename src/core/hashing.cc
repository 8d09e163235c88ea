/*
 * Computes the SHA-256 of a regular file through OpenSSL's EVP interface, reading it in fixed
 * chunks, and turns byte counts into short size texts. sha256_file opens the file through the
 * platform layer, reuses one algorithm for the process and one context and buffer per thread,
 * feeds every chunk to the digest and hex-encodes the result with to_hex.
 */
#include "core/hashing.h"

#include <array>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "platform/file_handle.h"

namespace launcher {
namespace {

constexpr std::size_t kBufferSize = 65536;

struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

struct MdDeleter {
  void operator()(EVP_MD* algorithm) const { EVP_MD_free(algorithm); }
};

std::string to_hex(const unsigned char* bytes, unsigned size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned i = 0; i < size; ++i) {
    // The high nibble comes first, so the byte 0xA5 gives "a5"; each byte adds exactly two
    // characters.
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace

std::expected<std::string, std::error_code> sha256_file(const std::filesystem::path& path) {
  // A regular file only: a device would never end, a pipe never answer.
  auto file = platform::open_for_reading(path, platform::LinkPolicy::Follow);
  if (!file) return std::unexpected(file.error());

  // Hashing many small files one after another: the algorithm, the context
  // and the buffer are made once per thread, not per file.
  static const std::unique_ptr<EVP_MD, MdDeleter> algorithm(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  // EVP_DigestInit_ex below restarts the context on every call, so a context left part-way by an
  // early return is clean again for the next file.
  thread_local DigestContext context(EVP_MD_CTX_new());
  thread_local std::unique_ptr<unsigned char[]> buffer(new unsigned char[kBufferSize]);
  if (!algorithm || !context || EVP_DigestInit_ex(context.get(), algorithm.get(), nullptr) != 1) {
    // Any failure to fetch the algorithm, make the context or start the digest is reported as
    // not_enough_memory.
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }

  for (;;) {
    const auto count = file->read(reinterpret_cast<char*>(buffer.get()), kBufferSize);
    // A read error stops the hash at once; no partial digest is ever returned.
    if (!count) return std::unexpected(count.error());
    if (*count == 0) break;
    if (EVP_DigestUpdate(context.get(), buffer.get(), *count) != 1) {
      return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
    }
  }

  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned size = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &size) != 1) {
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
  return to_hex(digest.data(), size);
}

std::string format_bytes(uint64_t bytes) {
  constexpr uint64_t kKiB = 1024;
  constexpr uint64_t kMiB = kKiB * 1024;
  constexpr uint64_t kGiB = kMiB * 1024;
  if (bytes < kKiB) return fmt::format("{} B", bytes);
  // Rounding to two places can show the next unit's size: 1048575 bytes stays below kMiB yet
  // prints "1024.00 KB".
  if (bytes < kMiB) return fmt::format("{:.2f} KB", static_cast<double>(bytes) / static_cast<double>(kKiB));
  if (bytes < kGiB) return fmt::format("{:.2f} MB", static_cast<double>(bytes) / static_cast<double>(kMiB));
  return fmt::format("{:.2f} GB", static_cast<double>(bytes) / static_cast<double>(kGiB));
}

}  // namespace launcher
