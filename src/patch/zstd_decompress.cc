/*
 * Decompresses zstd data piece by piece into a caller's output callback, and a whole ".zst" file
 * into a plain file. A decoder comes from create(), is fed by decode() as bytes arrive, and ends
 * with finish(), which drains held-back output and checks that the last frame ended; reset()
 * starts a new stream. Each thread keeps one spare context and buffer: a destroyed decoder parks
 * its own there, and the thread's next create() takes them back.
 */
#include "patch/zstd_decompress.h"

#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <zstd.h>
#include <zstd_errors.h>

#include "patch/output_file.h"

namespace launcher {

namespace {

// One spare context and output buffer per thread: a download worker decodes
// file after file, and making both anew for each costs more than small files
// take to decode.
struct SpareDecoder {
  ZSTD_DCtx* context = nullptr;
  std::unique_ptr<char[]> buffer;
  ~SpareDecoder() { ZSTD_freeDCtx(context); }
};
// Frees its parked context when the thread ends.
thread_local SpareDecoder spare;

}  // namespace

uint64_t zstd_compressed_limit(uint64_t size) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Where size_t is narrower, a size it cannot hold saturates instead of being truncated before
  // the bound is taken.
  if constexpr (sizeof(std::size_t) < sizeof(uint64_t)) {
    if (size > std::numeric_limits<std::size_t>::max()) return kMax;
  }
  // An error for sizes past what one frame can hold.
  const std::size_t bound = ZSTD_compressBound(static_cast<std::size_t>(size));
  if (ZSTD_isError(bound)) return kMax;
  // The add saturates: a bound within kZstdExtraFrameRoom of the maximum gives the maximum rather
  // than wrapping to a small number.
  return bound > kMax - kZstdExtraFrameRoom ? kMax : bound + kZstdExtraFrameRoom;
}

void ZstdStreamDecoder::ContextFree::operator()(ZSTD_DCtx_s* context) const { ZSTD_freeDCtx(context); }

ZstdStreamDecoder::~ZstdStreamDecoder() {
  // A moved-from decoder has nothing to park. When the slot is already full, this decoder's
  // context is freed by its own pointer.
  if (!context_ || !out_buffer_ || spare.context) return;
  spare.context = context_.release();
  spare.buffer = std::move(out_buffer_);
}

std::expected<ZstdStreamDecoder, std::string> ZstdStreamDecoder::create() {
  ZstdStreamDecoder decoder;
  decoder.out_size_ = ZSTD_DStreamOutSize();
  if (spare.context) {
    decoder.context_.reset(std::exchange(spare.context, nullptr));
    decoder.out_buffer_ = std::move(spare.buffer);
    // A reused context may keep the previous stream's session and parameters; both are cleared so
    // it decodes like a new one.
    ZSTD_DCtx_reset(decoder.context_.get(), ZSTD_reset_session_and_parameters);
  } else {
    decoder.context_.reset(ZSTD_createDCtx());
    decoder.out_buffer_ = std::make_unique_for_overwrite<char[]>(decoder.out_size_);
  }
  // Only the fresh path can leave this null, since ZSTD_createDCtx returns null when allocation
  // fails.
  if (!decoder.context_) {
    return std::unexpected(fmt::format("Ошибка инициализации Zstd декодера: {}",
                                       ZSTD_getErrorString(ZSTD_error_memory_allocation)));
  }
  // Both calls run before either result is checked; the empty dictionary load drops any dictionary
  // the context had.
  for (const std::size_t result :
       {ZSTD_initDStream(decoder.context_.get()), ZSTD_DCtx_loadDictionary(decoder.context_.get(), nullptr, 0)}) {
    if (ZSTD_isError(result)) {
      return std::unexpected(fmt::format("Ошибка инициализации Zstd декодера: {}", ZSTD_getErrorName(result)));
    }
  }
  return decoder;
}

std::expected<void, std::string> ZstdStreamDecoder::step(const void* input, std::size_t size, std::size_t& pos,
                                                         const Output& output) {
  // A zero result means the previous frame ended. With input still left, the session is reset so
  // the next frame decodes into the same output. frame_open_ keeps a decoder that has not yet
  // stepped from resetting.
  if (last_result_ == 0 && frame_open_ && pos < size) {
    // The next frame follows the one that just ended.
    ZSTD_DCtx_reset(context_.get(), ZSTD_reset_session_only);
    frame_open_ = false;
  }
  ZSTD_inBuffer in{input, size, pos};
  ZSTD_outBuffer out{out_buffer_.get(), out_size_, 0};
  const std::size_t result = ZSTD_decompressStream(context_.get(), &out, &in);
  pos = in.pos;
  if (ZSTD_isError(result)) return std::unexpected(std::string(ZSTD_getErrorName(result)));
  frame_open_ = true;
  last_result_ = result;
  // A full output buffer with the frame unfinished may mean zstd holds more decoded bytes, so
  // another call is needed even with no new input.
  pending_output_ = result != 0 && out.pos == out.size;
  if (out.pos > 0) return output(std::string_view(out_buffer_.get(), out.pos));
  return {};
}

std::expected<void, std::string> ZstdStreamDecoder::decode(std::string_view input, const Output& output) {
  std::size_t pos = 0;
  while (pos < input.size() || pending_output_) {
    if (auto stepped = step(input.data(), input.size(), pos, output); !stepped) return stepped;
  }
  return {};
}

std::expected<void, std::string> ZstdStreamDecoder::finish(const Output& output) {
  std::size_t pos = 0;
  while (pending_output_) {
    // Empty input only drains output the decoder held back.
    if (auto stepped = step(nullptr, 0, pos, output); !stepped) return stepped;
  }
  // last_result_ starts at 1, so input with no frame at all also fails here.
  if (last_result_ != 0) return std::unexpected(std::string("incomplete frame"));
  return {};
}

void ZstdStreamDecoder::reset() {
  ZSTD_DCtx_reset(context_.get(), ZSTD_reset_session_only);
  // Counts as unfinished until a frame completes, as on a new decoder.
  last_result_ = 1;
  frame_open_ = false;
  pending_output_ = false;
}

std::expected<void, std::string> decompress_zst_file(const std::filesystem::path& zst_path,
                                                     const std::filesystem::path& out_path) {
  // A symbolic link at the compressed path fails here instead of being followed.
  auto in = platform::open_for_reading(zst_path, platform::LinkPolicy::Refuse);
  if (!in) return std::unexpected(fmt::format("Ошибка открытия {}: {}", zst_path.string(), in.error().message()));

  auto decoder = ZstdStreamDecoder::create();
  if (!decoder) return std::unexpected(decoder.error());

  auto out = OutputFile::open(out_path, platform::WriteMode::Truncate);
  if (!out) return std::unexpected(fmt::format("Ошибка создания {}: {}", out_path.string(), out.error().message()));

  const ZstdStreamDecoder::Output write = [&](std::string_view piece) -> std::expected<void, std::string> {
    if (const std::error_code error = out->write(piece)) return std::unexpected(error.message());
    return {};
  };
  const auto copy = [&]() -> std::expected<void, std::string> {
    std::vector<char> block(ZSTD_DStreamInSize());
    for (;;) {
      auto n = in->read(block.data(), block.size());
      if (!n) return std::unexpected(n.error().message());
      // A read of zero bytes marks the end of the file.
      if (*n == 0) break;
      if (auto decoded = decoder->decode(std::string_view(block.data(), *n), write); !decoded) return decoded;
    }
    if (auto finished = decoder->finish(write); !finished) return finished;
    // A failed last write leaves a short file; report it here rather than
    // leave it to the hash check.
    if (const std::error_code error = out->close()) return std::unexpected(error.message());
    return {};
  };
  if (auto copied = copy(); !copied) return std::unexpected(fmt::format("Ошибка распаковки Zstd: {}", copied.error()));
  return {};
}

}  // namespace launcher
