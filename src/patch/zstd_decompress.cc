#include "patch/zstd_decompress.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <zstd.h>
#include <zstd_errors.h>

namespace launcher {
namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

struct DCtxFree {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};
using DCtxPtr = std::unique_ptr<ZSTD_DCtx, DCtxFree>;

std::string errno_text(int code) { return std::error_code(code, std::generic_category()).message(); }

// Reads up to `size` bytes, retrying interrupted reads; 0 at the end.
std::expected<std::size_t, std::string> read_block(std::FILE* file, char* data, std::size_t size) {
  for (;;) {
    const std::size_t n = std::fread(data, 1, size, file);
    if (n > 0 || !std::ferror(file)) return n;
    const int code = errno;
    if (code != EINTR) return std::unexpected(errno_text(code));
    std::clearerr(file);
  }
}

std::expected<void, std::string> write_block(std::FILE* file, const char* data, std::size_t size) {
  while (size > 0) {
    const std::size_t n = std::fwrite(data, 1, size, file);
    if (n == 0) {
      const int code = errno;
      if (code != EINTR) return std::unexpected(errno_text(code));
      std::clearerr(file);
    }
    data += n;
    size -= n;
  }
  return {};
}

// Decodes the whole input into the output, frame after frame.
std::expected<void, std::string> copy_frames(ZSTD_DCtx* context, std::FILE* in, std::FILE* out) {
  std::vector<char> in_buffer(ZSTD_DStreamInSize());
  std::vector<char> out_buffer(ZSTD_DStreamOutSize());
  // Non-zero while a frame is unfinished; the empty input counts as one.
  std::size_t last_result = 1;
  bool frame_open = false;
  // The decoder may hold decoded bytes back when the output buffer filled up.
  bool pending_output = false;

  auto step = [&](ZSTD_inBuffer& input) -> std::expected<void, std::string> {
    if (last_result == 0 && frame_open && input.pos < input.size) {
      ZSTD_DCtx_reset(context, ZSTD_reset_session_only);
      frame_open = false;
    }
    ZSTD_outBuffer output{out_buffer.data(), out_buffer.size(), 0};
    const std::size_t result = ZSTD_decompressStream(context, &output, &input);
    if (ZSTD_isError(result)) return std::unexpected(std::string(ZSTD_getErrorName(result)));
    frame_open = true;
    if (auto written = write_block(out, out_buffer.data(), output.pos); !written) return written;
    last_result = result;
    pending_output = result != 0 && output.pos == output.size;
    return {};
  };

  for (;;) {
    auto n = read_block(in, in_buffer.data(), in_buffer.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    ZSTD_inBuffer input{in_buffer.data(), *n, 0};
    while (input.pos < input.size || pending_output) {
      if (auto ok = step(input); !ok) return ok;
    }
  }
  ZSTD_inBuffer empty{nullptr, 0, 0};
  while (pending_output) {
    if (auto ok = step(empty); !ok) return ok;
  }
  if (last_result != 0) return std::unexpected(std::string("incomplete frame"));
  return {};
}

}  // namespace

std::expected<void, std::string> decompress_zst_file(const std::filesystem::path& zst_path,
                                                     const std::filesystem::path& out_path) {
  FilePtr in(std::fopen(zst_path.c_str(), "rb"));
  if (!in) return std::unexpected(fmt::format("Ошибка открытия {}: {}", zst_path.string(), errno_text(errno)));

  DCtxPtr context(ZSTD_createDCtx());
  if (!context) {
    return std::unexpected(fmt::format("Ошибка инициализации Zstd декодера: {}",
                                       ZSTD_getErrorString(ZSTD_error_memory_allocation)));
  }
  for (const std::size_t result : {ZSTD_initDStream(context.get()), ZSTD_DCtx_loadDictionary(context.get(), nullptr, 0)}) {
    if (ZSTD_isError(result)) {
      return std::unexpected(fmt::format("Ошибка инициализации Zstd декодера: {}", ZSTD_getErrorName(result)));
    }
  }

  FilePtr out(std::fopen(out_path.c_str(), "wb"));
  if (!out) return std::unexpected(fmt::format("Ошибка создания {}: {}", out_path.string(), errno_text(errno)));

  auto copied = copy_frames(context.get(), in.get(), out.get());
  // A failed final write leaves a short file; report it rather than leave it
  // to the hash check.
  if (copied && std::fclose(out.release()) != 0) copied = std::unexpected(errno_text(errno));
  if (!copied) return std::unexpected(fmt::format("Ошибка распаковки Zstd: {}", copied.error()));
  return {};
}

}  // namespace launcher
