// File helpers of the publishing tools: a chunked copy that hashes what it
// writes and may write a zstd form beside it, and where two paths lead.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace launcher::publish {

// Whether the two paths name one file: under two names (a link, a hard
// link, another way to the same folder) or, for a file not made yet, at the
// same place once links are followed.
[[nodiscard]] bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

struct CopiedFile {
  uint64_t size = 0;
  // 64 lower-case hex digits of the bytes written.
  std::string sha256;
  // Length of the ".zst" form, when one was written.
  std::optional<uint64_t> compressed_size;
};

struct CopyOptions {
  // Where the plain copy goes; empty: no copy (the source is only read).
  std::filesystem::path plain;
  // Where the zstd form goes; empty: none.
  std::filesystem::path compressed;
  int level = 3;
  // Compression threads for one file (0: the calling thread only).
  int workers = 0;
  // Asked between chunks; true ends the copy with an "interrupted" error.
  std::function<bool()> interrupted;
  // Runs once the first chunk has been taken in (a test's fixed point).
  std::function<void()> after_first_chunk;
};

// Reads `source` once, in chunks: hashes the bytes, writes the plain copy and
// the compressed form as asked. Each output is written under a temporary
// name and renamed into place at the end, so a server never hands out half
// a file; on failure no output is left behind. A source whose length or
// times change while it is read (truncated, grown, rewritten in place) or
// that another file replaces meanwhile is refused: its bytes as read may
// never have existed together.
[[nodiscard]] std::expected<CopiedFile, std::string> copy_hash_compress(const std::filesystem::path& source,
                                                                        const CopyOptions& options);

// True when the two paths name the same folder or one lies inside the other.
[[nodiscard]] bool folders_overlap(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace launcher::publish
