// What the download of one file checks while its bytes arrive, so that each
// byte is touched once: the SHA-256 of the plain file and its length against
// the manifest, and for the ".zst" form the streaming decompression into the
// plain temporary file. The transfer hands every byte of the temporary file
// to it in order, the part a resumed file already held first.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "patch/output_file.h"
#include "patch/zstd_decompress.h"

struct evp_md_ctx_st;

namespace launcher {

// Incremental SHA-256 giving the 64 lower-case hex digits of the manifest.
class Sha256Stream {
 public:
  Sha256Stream();
  void restart();
  void update(std::string_view bytes);
  [[nodiscard]] std::string hex_digest();

 private:
  struct ContextFree {
    void operator()(evp_md_ctx_st* context) const;
  };
  std::unique_ptr<evp_md_ctx_st, ContextFree> context_;
};

// Sees the bytes of a temporary file as the transfer writes them.
class BodyObserver {
 public:
  virtual ~BodyObserver() = default;
  // The file starts again from its first byte; false stops the transfer.
  [[nodiscard]] virtual bool restart() = 0;
  // The next bytes of the file; false stops the transfer.
  [[nodiscard]] virtual bool consume(std::string_view bytes) = 0;
};

struct CheckFailure {
  enum class Kind {
    // The plain file grew past the manifest's size: as wrong as a bad digest.
    TooLong,
    // The ".zst" form could not be decoded (or its output not written).
    Unpack,
  };
  Kind kind = Kind::TooLong;
  // For Unpack: "Ошибка распаковки Zstd: {}", "Ошибка создания {}: {}" or
  // "Ошибка инициализации Zstd декодера: {}".
  std::string text;
};

// Not movable: made in place by its two constructors' functions.
class DownloadCheck final : public BodyObserver {
 public:
  DownloadCheck(const DownloadCheck&) = delete;
  DownloadCheck& operator=(const DownloadCheck&) = delete;

  // The bytes are the plain file itself.
  static DownloadCheck plain(uint64_t size);
  // The bytes are the ".zst" form, decoded into `plain_path` (created or
  // emptied without following a link there); `sync` forces the output to
  // disk at the end.
  static DownloadCheck unpacking(uint64_t size, std::filesystem::path plain_path, bool sync);

  bool restart() override;
  bool consume(std::string_view bytes) override;

  // Set once a check failed; the transfer was stopped then.
  [[nodiscard]] const std::optional<CheckFailure>& failure() const { return failure_; }
  // After the last byte: the digest of the plain file, or why there is none.
  [[nodiscard]] std::expected<std::string, CheckFailure> finish();

 private:
  DownloadCheck(uint64_t size, std::optional<std::filesystem::path> plain_path, bool sync)
      : size_(size), plain_path_(std::move(plain_path)), sync_(sync) {}
  bool take_plain(std::string_view bytes);
  // Decoded bytes: counted, hashed and written to the plain file.
  std::expected<void, std::string> write_plain(std::string_view piece);
  bool fail(CheckFailure::Kind kind, std::string text);
  bool unpack_failed(std::string text);

  uint64_t size_;
  std::optional<std::filesystem::path> plain_path_;
  bool sync_ = false;
  Sha256Stream hash_;
  uint64_t plain_bytes_ = 0;
  std::optional<ZstdStreamDecoder> decoder_;
  OutputFile output_;
  std::optional<CheckFailure> failure_;
};

}  // namespace launcher
