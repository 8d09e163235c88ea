// Streaming zstd decompression: a decoder fed piece by piece as bytes arrive
// (frames written one after another decode into one output), and the
// decompression of a downloaded ".zst" file into the plain file beside it.
// Blocking: run it from a task, never from the GUI thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct ZSTD_DCtx_s;

namespace launcher {

// Room beyond zstd's one-frame worst case for a ".zst" form written as
// several frames (a parallel compressor's chunks, a skippable index frame):
// each adds a few dozen bytes of headers.
inline constexpr uint64_t kZstdExtraFrameRoom = 64 * 1024;

// The most bytes a ".zst" form of `size` plain bytes may take when the
// manifest does not say: ZSTD_compressBound(size) (one frame with its header,
// block headers and checksum) plus kZstdExtraFrameRoom; saturates.
[[nodiscard]] uint64_t zstd_compressed_limit(uint64_t size);

class ZstdStreamDecoder {
 public:
  ZstdStreamDecoder(ZstdStreamDecoder&&) noexcept = default;
  ZstdStreamDecoder& operator=(ZstdStreamDecoder&&) noexcept = default;
  // Keeps its context and buffer for the thread's next decoder.
  ~ZstdStreamDecoder();

  // Takes one decoded piece; an error text stops the decoding with it.
  using Output = std::function<std::expected<void, std::string>(std::string_view)>;

  // The error is "Ошибка инициализации Zstd декодера: {}" with the library's text.
  [[nodiscard]] static std::expected<ZstdStreamDecoder, std::string> create();

  // Decodes the next input bytes. The error is the library's error name, or
  // the text that `output` stopped with.
  [[nodiscard]] std::expected<void, std::string> decode(std::string_view input, const Output& output);
  // After the last input: "incomplete frame" when it ended inside a frame or
  // held none at all.
  [[nodiscard]] std::expected<void, std::string> finish(const Output& output);
  // Forgets everything decoded so far: the next input starts a new stream.
  void reset();

 private:
  struct ContextFree {
    void operator()(ZSTD_DCtx_s* context) const;
  };
  ZstdStreamDecoder() = default;
  std::expected<void, std::string> step(const void* input, std::size_t size, std::size_t& pos, const Output& output);

  std::unique_ptr<ZSTD_DCtx_s, ContextFree> context_;
  std::unique_ptr<char[]> out_buffer_;
  std::size_t out_size_ = 0;
  // Non-zero while a frame is unfinished; an input with no frame counts as one.
  std::size_t last_result_ = 1;
  bool frame_open_ = false;
  // The decoder may hold decoded bytes back when the output buffer filled up.
  bool pending_output_ = false;
};

// Errors: "Ошибка открытия {}: {}", "Ошибка инициализации Zstd декодера: {}",
// "Ошибка создания {}: {}", "Ошибка распаковки Zstd: {}" ("incomplete frame"
// for input that ends inside a frame or holds none). Neither file is followed
// through a symbolic link; one found at `out_path` is replaced by the output.
[[nodiscard]] std::expected<void, std::string> decompress_zst_file(const std::filesystem::path& zst_path,
                                                                   const std::filesystem::path& out_path);

}  // namespace launcher
