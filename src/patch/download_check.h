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
// With `background` the hashing runs on a thread of its own, beside the
// caller's: update() only copies the bytes into one of a few small blocks
// (Background::kBlocks of kBlockSize) that the thread hashes in order, and
// waits only when all of them are still to be hashed, so memory stays flat.
class Sha256Stream {
 public:
  explicit Sha256Stream(bool background = false);
  ~Sha256Stream();
  Sha256Stream(Sha256Stream&&) noexcept;
  Sha256Stream& operator=(Sha256Stream&&) noexcept;

  void restart();
  void update(std::string_view bytes);
  [[nodiscard]] std::string hex_digest();

 private:
  class Background;
  struct ContextFree {
    void operator()(evp_md_ctx_st* context) const;
  };
  std::unique_ptr<evp_md_ctx_st, ContextFree> context_;
  // Declared last: its thread stops before the context goes.
  std::unique_ptr<Background> background_;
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
    // The plain file grew past the manifest's size, or its ".zst" form past
    // its bound: as wrong as a bad digest.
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
  // With `hash_beside`, a file from this size on is hashed on a thread of
  // its own beside the transfer, so that the hashing does not hold the
  // transfer back. Worth it only while processors are idle: the download
  // asks for it when its file is the only one in transfer.
  static constexpr uint64_t kBackgroundHashBytes = 8 * 1024 * 1024;

  DownloadCheck(const DownloadCheck&) = delete;
  DownloadCheck& operator=(const DownloadCheck&) = delete;

  // The bytes are the plain file itself.
  static DownloadCheck plain(uint64_t size, bool hash_beside = false);
  // The bytes are the ".zst" form, at most `packed_limit` of them (skippable
  // frames decode to nothing, so the decoded size alone bounds nothing),
  // decoded into `plain_path` (created or emptied without following a link
  // there); `sync` forces the output to disk at the end.
  static DownloadCheck unpacking(uint64_t size, uint64_t packed_limit, std::filesystem::path plain_path, bool sync,
                                 bool hash_beside = false);

  bool restart() override;
  bool consume(std::string_view bytes) override;

  // Set once a check failed; the transfer was stopped then.
  [[nodiscard]] const std::optional<CheckFailure>& failure() const { return failure_; }
  // After the last byte: the digest of the plain file, or why there is none.
  [[nodiscard]] std::expected<std::string, CheckFailure> finish();
  // The decoded plain file as finish() left it; none before or without one.
  [[nodiscard]] const std::optional<platform::FileIdentity>& written() const { return written_; }

 private:
  DownloadCheck(uint64_t size, uint64_t packed_limit, std::optional<std::filesystem::path> plain_path, bool sync,
                bool hash_beside)
      : size_(size),
        packed_limit_(packed_limit),
        plain_path_(std::move(plain_path)),
        sync_(sync),
        hash_(hash_beside && size >= kBackgroundHashBytes) {}
  bool take_plain(std::string_view bytes);
  // Decoded bytes: counted, hashed and written to the plain file.
  std::expected<void, std::string> write_plain(std::string_view piece);
  bool fail(CheckFailure::Kind kind, std::string text);
  bool unpack_failed(std::string text);

  uint64_t size_;
  uint64_t packed_limit_;
  uint64_t packed_bytes_ = 0;
  std::optional<std::filesystem::path> plain_path_;
  bool sync_ = false;
  Sha256Stream hash_;
  uint64_t plain_bytes_ = 0;
  std::optional<ZstdStreamDecoder> decoder_;
  OutputFile output_;
  std::optional<platform::FileIdentity> written_;
  std::optional<CheckFailure> failure_;
};

}  // namespace launcher
