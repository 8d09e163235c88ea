#include "patch/download_check.h"

#include <utility>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace launcher {

void Sha256Stream::ContextFree::operator()(evp_md_ctx_st* context) const { EVP_MD_CTX_free(context); }

Sha256Stream::Sha256Stream() : context_(EVP_MD_CTX_new()) { restart(); }

void Sha256Stream::restart() {
  if (context_) EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr);
}

void Sha256Stream::update(std::string_view bytes) {
  if (context_ && !bytes.empty()) EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size());
}

std::string Sha256Stream::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Without a context nothing was hashed: an empty text never matches a digest.
  if (!context_ || EVP_DigestFinal_ex(context_.get(), digest, &length) != 1) return {};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 0x0F];
  }
  return hex;
}

DownloadCheck DownloadCheck::plain(uint64_t size) { return DownloadCheck(size, std::nullopt, false); }

DownloadCheck DownloadCheck::unpacking(uint64_t size, std::filesystem::path plain_path, bool sync) {
  return DownloadCheck(size, std::move(plain_path), sync);
}

bool DownloadCheck::restart() {
  if (failure_) return false;
  hash_.restart();
  plain_bytes_ = 0;
  if (!plain_path_) return true;
  if (decoder_) {
    decoder_->reset();
  } else {
    auto decoder = ZstdStreamDecoder::create();
    if (!decoder) return fail(CheckFailure::Kind::Unpack, decoder.error());
    decoder_.emplace(std::move(*decoder));
  }
  (void)output_.close();
  auto output = OutputFile::open(*plain_path_, platform::WriteMode::Truncate);
  if (!output) {
    return fail(CheckFailure::Kind::Unpack,
                fmt::format("Ошибка создания {}: {}", plain_path_->string(), output.error().message()));
  }
  output_ = std::move(*output);
  return true;
}

bool DownloadCheck::consume(std::string_view bytes) {
  if (failure_) return false;
  if (!plain_path_) return take_plain(bytes);
  if (!decoder_ && !restart()) return false;
  const auto decoded = decoder_->decode(bytes, [this](std::string_view piece) { return write_plain(piece); });
  if (decoded) return true;
  if (failure_) return false;
  return unpack_failed(decoded.error());
}

std::expected<std::string, CheckFailure> DownloadCheck::finish() {
  if (!failure_ && plain_path_) {
    if (decoder_ || restart()) {
      const auto finished = decoder_->finish([this](std::string_view piece) { return write_plain(piece); });
      if (!finished && !failure_) {
        unpack_failed(finished.error());
      } else if (finished) {
        std::error_code error = sync_ ? output_.sync() : std::error_code();
        const std::error_code closed = output_.close();
        if (!error) error = closed;
        if (error) unpack_failed(error.message());
      }
    }
  }
  if (failure_) return std::unexpected(*failure_);
  return hash_.hex_digest();
}

bool DownloadCheck::take_plain(std::string_view bytes) {
  if (bytes.size() > size_ - plain_bytes_) return fail(CheckFailure::Kind::TooLong, {});
  plain_bytes_ += bytes.size();
  hash_.update(bytes);
  return true;
}

std::expected<void, std::string> DownloadCheck::write_plain(std::string_view piece) {
  // An empty text: the failure is already recorded.
  if (!take_plain(piece)) return std::unexpected(std::string());
  if (const std::error_code error = output_.write(piece)) return std::unexpected(error.message());
  return {};
}

bool DownloadCheck::fail(CheckFailure::Kind kind, std::string text) {
  failure_ = CheckFailure{kind, std::move(text)};
  (void)output_.close();
  return false;
}

bool DownloadCheck::unpack_failed(std::string text) {
  return fail(CheckFailure::Kind::Unpack, fmt::format("Ошибка распаковки Zstd: {}", text));
}

}  // namespace launcher
