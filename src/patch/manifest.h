// The signed list of game files ("manifest.json" with "manifest.sig"): its
// records, the strict JSON reader, the Ed25519 check and the fetch from the
// current update source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "patch/context.h"

namespace launcher {

struct FileEntry {
  // Relative to the game folder, exactly as the manifest writes it.
  std::string path;
  uint64_t size = 0;
  // 64 lower-case hex digits of the plain file.
  std::string sha256;
  // A ".zst" form lies beside the file.
  bool compressed = false;
  std::optional<uint64_t> compressed_size;
  std::optional<std::string> url_override;

  bool operator==(const FileEntry&) const = default;
};

struct Manifest {
  std::string version;
  // When not blank, files are fetched under it instead of the source's "game/".
  std::string base_url;
  bool mandatory_update = false;
  std::vector<FileEntry> files;

  bool operator==(const Manifest&) const = default;
};

// A manifest lists every game file in a few hundred bytes each, so this is
// room for far more files than any game has; a signature is 88 characters.
// A longer answer or file is never held whole: a mirror that sends without
// end would otherwise fill the memory until the request's time limit.
inline constexpr std::size_t kMaxManifestBytes = std::size_t{128} << 20;
inline constexpr std::size_t kMaxSignatureBytes = std::size_t{64} << 10;

// Reads a Manifest from JSON: unknown keys ignored, repeated keys and missing
// required keys refused, records also accepted as arrays of their values.
// The error names the place as "... at line {} column {}".
[[nodiscard]] std::expected<Manifest, std::string> parse_manifest(std::string_view json);

// The checks of every path that a fetched manifest passes: the path rules,
// the game folder's lock file (no entry's to have) and entries that name
// one file, which must agree; a repeated entry is then dropped, with the
// journal line `log` is given. The error is the ready-made sentence naming
// the first offending entry.
[[nodiscard]] std::expected<void, std::string> check_manifest_paths(
    Manifest& manifest, const std::function<void(const std::string&)>& log);

// Checks `signature` (base64 text, absent when the file was missing) over the
// exact manifest bytes with `public_key` (64 hex digits, trimmed here). The
// error is the ready-made sentence of the failed step.
[[nodiscard]] std::expected<void, std::string> verify_manifest_signature(
    std::string_view manifest_bytes, const std::optional<std::string>& signature, std::string_view public_key);

// "Подпись манифеста НЕДЕЙСТВИТЕЛЬНА. Возможно, файлы были изменены."
[[nodiscard]] std::string signature_invalid_error();

// Fetches "manifest.json" (and "manifest.sig" when a key is configured) from
// the context's current source, verifies the signature before parsing, then
// every path (the game folder's lock file is no entry's to have). Blocking;
// sends LogLine events through the context.
[[nodiscard]] std::expected<Manifest, std::string> fetch_manifest(const PatcherContext& context);

}  // namespace launcher
