#include "core/hashing.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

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

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The error of the call that just failed; EIO when the library left none.
std::error_code last_error() {
  const int code = errno;
  return std::error_code(code != 0 ? code : EIO, std::generic_category());
}

std::string to_hex(const unsigned char* bytes, unsigned size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace

std::expected<std::string, std::error_code> sha256_file(const std::filesystem::path& path) {
  errno = 0;
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) return std::unexpected(last_error());
  // The buffer below is the only one: stdio reads straight into it.
  std::setvbuf(file.get(), nullptr, _IONBF, 0);

  // Hashing many small files one after another: the algorithm, the context
  // and the buffer are made once per thread, not per file.
  static const std::unique_ptr<EVP_MD, MdDeleter> algorithm(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  thread_local DigestContext context(EVP_MD_CTX_new());
  thread_local std::unique_ptr<unsigned char[]> buffer(new unsigned char[kBufferSize]);
  if (!algorithm || !context || EVP_DigestInit_ex(context.get(), algorithm.get(), nullptr) != 1) {
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }

  for (;;) {
    errno = 0;
    const std::size_t count = std::fread(buffer.get(), 1, kBufferSize, file.get());
    if (count > 0 && EVP_DigestUpdate(context.get(), buffer.get(), count) != 1) {
      return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
    }
    if (count == kBufferSize) continue;
    if (std::ferror(file.get())) return std::unexpected(last_error());
    if (count == 0 || std::feof(file.get())) break;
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
  if (bytes < kMiB) return fmt::format("{:.2f} KB", static_cast<double>(bytes) / static_cast<double>(kKiB));
  if (bytes < kGiB) return fmt::format("{:.2f} MB", static_cast<double>(bytes) / static_cast<double>(kMiB));
  return fmt::format("{:.2f} GB", static_cast<double>(bytes) / static_cast<double>(kGiB));
}

}  // namespace launcher
