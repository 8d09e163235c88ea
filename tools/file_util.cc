/*
 * Streams one source file in 1 MiB chunks into a SHA-256 digest, an optional plain copy and an
 * optional zstd frame, and compares paths for identity and nesting. Each output goes through
 * Output, which writes under a random name beside its target and renames it in on commit.
 * Destroying an uncommitted Output deletes its temporary, so returning before the commits leaves
 * no output behind. The source's identity is stamped before the read and checked again afterwards,
 * and a mismatch replaces read or compress errors with the "changed" message. Outputs are
 * committed only after the length and identity checks pass.
 */
#include "file_util.h"

#include <openssl/evp.h>
#include <zstd.h>

#include <cerrno>
#include <cstdio>
#include <iterator>
#include <memory>
#include <random>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/file_handle.h"
#include "platform/file_metadata.h"

namespace launcher::publish {
namespace {

namespace fs = std::filesystem;

// 1 << 20 = 1048576 bytes per read.
constexpr std::size_t kChunk = 1 << 20;

// Falls back to EIO when errno is 0, so a failed stdio call that set no errno still gives a
// failure message instead of the text for zero.
std::string errno_text() { return std::generic_category().message(errno != 0 ? errno : EIO); }

struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileClose>;
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct CCtxFree {
  void operator()(ZSTD_CCtx* ctx) const { ZSTD_freeCCtx(ctx); }
};

// The mask keeps 48 bits, which {:012x} prints as exactly 12 hex digits, e.g. "app.bin" becomes
// "app.bin.publish-00000a1b2c3d" in the target's own folder. Each thread has its own generator, so
// concurrent calls share no state.
fs::path temporary_beside(const fs::path& path) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  auto name = path.filename();
  name += fmt::format(".publish-{:012x}", random() & 0xFFFFFFFFFFFFULL);
  return path.parent_path() / name;
}

// One output file written under a temporary name.
class Output {
 public:
  explicit Output(fs::path target) : target_(std::move(target)) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  // The file is closed before the removal, and the temporary is removed only if open() named it
  // and commit() never completed.
  ~Output() {
    if (file_) file_.reset();
    if (!temporary_.empty() && !committed_) {
      std::error_code ignored;
      fs::remove(temporary_, ignored);
    }
  }

  // Must run once, and succeed, before write() or commit(); missing parent folders are created
  // first.
  std::expected<void, std::string> open() {
    std::error_code error;
    if (const auto parent = target_.parent_path(); !parent.empty()) {
      fs::create_directories(parent, error);
      if (error) return std::unexpected(fmt::format("cannot create {}: {}", parent.string(), error.message()));
    }
    temporary_ = temporary_beside(target_);
    errno = 0;
    file_.reset(std::fopen(temporary_.c_str(), "wb"));
    if (!file_) return std::unexpected(fmt::format("cannot create {}: {}", temporary_.string(), errno_text()));
    return {};
  }

  // A zero size skips fwrite. Every accepted byte is counted in written_, which becomes the
  // compressed size reported to the caller.
  std::expected<void, std::string> write(const void* data, std::size_t size) {
    errno = 0;
    if (size != 0 && std::fwrite(data, 1, size, file_.get()) != size) {
      return std::unexpected(fmt::format("cannot write {}: {}", temporary_.string(), errno_text()));
    }
    written_ += size;
    return {};
  }

  // Buffered write errors surface only here. release() hands the FILE to fclose, so the destructor
  // never closes it a second time. If the rename fails, committed_ stays false and the destructor
  // deletes the temporary.
  std::expected<void, std::string> commit() {
    errno = 0;
    const bool flushed = std::fflush(file_.get()) == 0;
    const int closed = std::fclose(file_.release());
    if (!flushed || closed != 0) {
      return std::unexpected(fmt::format("cannot write {}: {}", temporary_.string(), errno_text()));
    }
    std::error_code error;
    fs::rename(temporary_, target_, error);
    if (error) return std::unexpected(fmt::format("cannot rename {}: {}", temporary_.string(), error.message()));
    committed_ = true;
    return {};
  }

  [[nodiscard]] uint64_t written() const { return written_; }

 private:
  fs::path target_;
  fs::path temporary_;
  File file_;
  uint64_t written_ = 0;
  bool committed_ = false;
};

}  // namespace

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code error;
  // equivalent fails with an error when either path does not exist yet; the error is deliberately
  // ignored and the fallback below decides.
  if (fs::equivalent(a, b, error)) return true;
  // Where a file not made yet would land; a link at the name counts as the
  // file it names.
  const auto place = [](const fs::path& path) {
    std::error_code ignored;
    fs::path at = fs::absolute(path, ignored);
    // At most 40 hops, so a loop of links still ends. A relative link target is resolved against
    // the folder holding the link.
    for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(at, ignored)); ++hops) {
      const fs::path target = fs::read_symlink(at, ignored);
      if (ignored) break;
      at = target.is_absolute() ? target : at.parent_path() / target;
    }
    // weakly_canonical resolves the existing part of the path and keeps the rest, so two names of
    // a file not made yet can compare equal.
    return fs::weakly_canonical(at, ignored);
  };
  return place(a) == place(b);
}

std::expected<CopiedFile, std::string> copy_hash_compress(const fs::path& source, const CopyOptions& options) {
  // The stamp is taken before opening, so any change between this point and the final check is
  // caught.
  const auto before = platform::read_file_identity(source);
  if (!before) return std::unexpected(fmt::format("cannot read {}: {}", source.string(), before.error().message()));
  // Only a regular file: a pipe or a device under the name is refused
  // before it is opened, never waited on or read without end.
  auto in = platform::open_for_reading(source, platform::LinkPolicy::Follow);
  if (!in) return std::unexpected(fmt::format("cannot read {}: {}", source.string(), in.error().message()));
  // The bytes read count only while the path still names the file stamped,
  // unchanged; a failure of a changed file is reported as the change.
  const auto changed = [&] {
    const auto after = platform::read_file_identity(source);
    return !after || *after != *before;
  };
  const std::string torn = fmt::format(
      "{} changed while it was read (it is being written, truncated or replaced); publish again once it is complete",
      source.string());
  // Turns a failure into the "changed" message whenever the file no longer matches its stamp,
  // since the failure is then likely a consequence of the change.
  const auto unchanged_or = [&](std::string failure) { return changed() ? torn : failure; };

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected(std::string("cannot start SHA-256"));
  }

  std::unique_ptr<Output> plain;
  if (!options.plain.empty()) {
    plain = std::make_unique<Output>(options.plain);
    if (auto opened = plain->open(); !opened) return std::unexpected(opened.error());
  }
  std::unique_ptr<Output> packed;
  std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx;
  std::vector<char> packed_buffer;
  if (!options.compressed.empty()) {
    packed = std::make_unique<Output>(options.compressed);
    if (auto opened = packed->open(); !opened) return std::unexpected(opened.error());
    cctx.reset(ZSTD_createCCtx());
    if (!cctx) return std::unexpected(std::string("cannot create a zstd context"));
    // The stamped size drives both the threading threshold and the size pledged to zstd.
    const uint64_t size = before->size;
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, options.level);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1);
    // Worker threads pay off only for large files; small ones stay on this thread.
    constexpr uint64_t kThreadedFrom = 8ULL << 20;
    if (options.workers > 0 && size >= kThreadedFrom) {
      ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_nbWorkers, options.workers);
    }
    // The frame header then tells the content size; a file that grows while
    // it is read makes the compressor fail instead of writing a wrong frame.
    ZSTD_CCtx_setPledgedSrcSize(cctx.get(), size);
    packed_buffer.resize(ZSTD_CStreamOutSize());
  }

  // Feeds `input` to the compressor; `end` finishes the frame.
  const auto compress = [&](const char* data, std::size_t size, bool end) -> std::expected<void, std::string> {
    ZSTD_inBuffer input{data, size, 0};
    for (;;) {
      ZSTD_outBuffer output{packed_buffer.data(), packed_buffer.size(), 0};
      const std::size_t left = ZSTD_compressStream2(cctx.get(), &output, &input, end ? ZSTD_e_end : ZSTD_e_continue);
      if (ZSTD_isError(left)) {
        return std::unexpected(fmt::format("cannot compress {}: {}", source.string(), ZSTD_getErrorName(left)));
      }
      if (auto written = packed->write(packed_buffer.data(), output.pos); !written) return written;
      if (end ? left == 0 : input.pos == input.size) return {};
    }
  };

  std::vector<char> buffer(kChunk);
  uint64_t total = 0;
  for (;;) {
    const auto read = in->read(buffer.data(), buffer.size());
    if (!read) {
      return std::unexpected(unchanged_or(fmt::format("cannot read {}: {}", source.string(), read.error().message())));
    }
    const std::size_t n = *read;
    if (n == 0) break;
    total += n;
    EVP_DigestUpdate(digest.get(), buffer.data(), n);
    if (plain) {
      // A failed plain write is a failure of the output, so it is reported as it is, without the
      // change check.
      if (auto written = plain->write(buffer.data(), n); !written) return std::unexpected(written.error());
    }
    if (packed) {
      if (auto done = compress(buffer.data(), n, false); !done) return std::unexpected(unchanged_or(done.error()));
    }
    // n is never 0 here, so total == n holds only on the first chunk.
    if (total == n && options.after_first_chunk) options.after_first_chunk();
    if (options.interrupted && options.interrupted()) {
      return std::unexpected(fmt::format("interrupted while {} was read", source.string()));
    }
  }
  if (packed) {
    // Finishing the frame is also where zstd rejects a file that ended short of its pledged size.
    if (auto done = compress(nullptr, 0, true); !done) return std::unexpected(unchanged_or(done.error()));
  }
  // A file that shrank shows up as fewer bytes than stamped; changed() also catches a rewrite
  // after the last read.
  if (total != before->size || changed()) return std::unexpected(torn);

  unsigned char raw[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(digest.get(), raw, &length);
  CopiedFile copied;
  copied.size = total;
  // Two hex digits per byte: SHA-256's 32 bytes give 64 characters.
  for (unsigned int i = 0; i < length; ++i) copied.sha256 += fmt::format("{:02x}", raw[i]);
  if (plain) {
    if (auto done = plain->commit(); !done) return std::unexpected(done.error());
  }
  if (packed) {
    // Taken before commit, while the Output still holds the byte count.
    copied.compressed_size = packed->written();
    if (auto done = packed->commit(); !done) return std::unexpected(done.error());
  }
  return copied;
}

bool folders_overlap(const fs::path& a, const fs::path& b) {
  std::error_code error;
  // Both calls share one error code whose result is not checked, so a path that cannot be resolved
  // is compared as the functions returned it.
  const fs::path first = fs::weakly_canonical(fs::absolute(a), error);
  const fs::path second = fs::weakly_canonical(fs::absolute(b), error);
  const auto within = [](const fs::path& outer, const fs::path& inner) {
    auto o = outer.begin();
    auto i = inner.begin();
    for (; o != outer.end(); ++o, ++i) {
      // A path ending in a separator has an empty last element, which must not be matched against
      // the inner path, e.g. "a/b/" against "a/b/c".
      if (o->empty() && std::next(o) == outer.end()) return true;  // trailing separator
      if (i == inner.end() || *o != *i) return false;
    }
    return true;
  };
  // Checked both ways, so it does not matter which argument holds the other.
  return within(first, second) || within(second, first);
}

}  // namespace launcher::publish
