/*
 * Checks a published source the way the launcher reads it. read_manifest reads game/manifest.json
 * within the launcher's size bound and verifies its signature only when a non-blank public key is
 * given. It then parses the bytes and fills the report's version and file count. check_source
 * checks each locally served entry's size and SHA-256, and also decodes each compressed entry's
 * .zst into a per-process scratch file to check it. check_installed checks a game folder against
 * the same list. Mismatches pile up as faults, while an unreadable manifest or an unusable entry
 * path ends the check with an error.
 */
#include "source_check.h"

#include <unistd.h>

#include <optional>

#include <fmt/format.h>

#include "core/file_io.h"
#include "core/hashing.h"
#include "core/text.h"
#include "file_util.h"
#include "patch/manifest.h"
#include "patch/paths.h"
#include "patch/zstd_decompress.h"

namespace launcher::publish {
namespace {

namespace fs = std::filesystem;

// A file that cannot be sized gives one fault and is not hashed; a wrong size still goes on to the
// hash, so a truncated file usually reports both.
void check_file(const fs::path& path, const FileEntry& entry, const std::string& label,
                std::vector<std::string>& faults) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  if (error) {
    faults.push_back(fmt::format("{}: {}", label, error.message()));
    return;
  }
  if (size != entry.size) faults.push_back(fmt::format("{}: {} bytes, the manifest says {}", label, size, entry.size));
  const auto digest = sha256_file(path);
  if (!digest) {
    faults.push_back(fmt::format("{}: {}", label, digest.error().message()));
  } else if (*digest != entry.sha256) {
    faults.push_back(fmt::format("{}: SHA-256 {}, the manifest says {}", label, *digest, entry.sha256));
  }
}

// The source's manifest, its signature checked when `public_key` is not
// blank; the version, count and signature go into `report`.
std::expected<Manifest, std::string> read_manifest(const fs::path& source_folder, const std::string& public_key,
                                                   SourceReport& report) {
  const fs::path game = source_folder / "game";
  auto bytes = read_file_bytes(game / "manifest.json", kMaxManifestBytes);
  if (!bytes) return std::unexpected(fmt::format("cannot read {}: {}", (game / "manifest.json").string(), bytes.error()));
  // The signature is checked over the raw bytes before parsing; a missing manifest.sig reaches
  // verify_manifest_signature as an empty optional, and any failure ends the whole check.
  if (!trim_unicode_whitespace(public_key).empty()) {
    std::optional<std::string> signature;
    if (auto text = read_text_file(game / "manifest.sig", kMaxSignatureBytes)) signature = std::move(*text);
    if (auto verified = verify_manifest_signature(*bytes, signature, public_key); !verified) {
      return std::unexpected(verified.error());
    }
    report.signature_checked = true;
  }
  auto manifest = parse_manifest(*bytes);
  if (!manifest) return std::unexpected(fmt::format("Ошибка парсинга манифеста: {}", manifest.error()));
  report.version = manifest->version;
  report.files = manifest->files.size();
  return manifest;
}

std::expected<fs::path, std::string> entry_path(const fs::path& folder, const FileEntry& entry) {
  // A path the launcher's join rules refuse ends the check rather than becoming a fault, since no
  // file can be located for it.
  auto target = join_manifest_path(folder, entry.path);
  if (!target) return std::unexpected(fmt::format("Некорректный путь '{}' в манифесте: {}", entry.path, target.error()));
  return target;
}

}  // namespace

std::expected<SourceReport, std::string> check_source(const fs::path& source_folder, const std::string& public_key) {
  SourceReport report;
  auto manifest = read_manifest(source_folder, public_key, report);
  if (!manifest) return std::unexpected(manifest.error());
  const fs::path game = source_folder / "game";

  // With a non-blank base_url every entry is counted as served elsewhere and skipped, as is any
  // entry with a non-blank url_override.
  const bool elsewhere = !trim_unicode_whitespace(manifest->base_url).empty();
  std::error_code temp_error;
  // One scratch file per process, named by its pid, so two checks running at once do not share it;
  // it is removed after every compressed entry, decoded or not.
  const fs::path scratch = fs::temp_directory_path(temp_error) / fmt::format("launcher-publish-check-{}.tmp", ::getpid());
  for (const FileEntry& entry : manifest->files) {
    auto target = entry_path(game, entry);
    if (!target) return std::unexpected(target.error());
    if (elsewhere || (entry.url_override && !trim_unicode_whitespace(*entry.url_override).empty())) {
      ++report.elsewhere;
      continue;
    }
    check_file(*target, entry, entry.path, report.faults);
    if (!entry.compressed) continue;
    ++report.compressed;
    fs::path packed = *target;
    packed += ".zst";
    if (auto decoded = decompress_zst_file(packed, scratch); !decoded) {
      report.faults.push_back(fmt::format("{}.zst: {}", entry.path, decoded.error()));
    } else {
      // The decoded data must match the same size and digest as the plain file.
      check_file(scratch, entry, entry.path + ".zst (decompressed)", report.faults);
      std::error_code error;
      const auto packed_size = fs::file_size(packed, error);
      // The .zst size is compared only when the manifest records one and the file can be sized; a
      // failed size read adds no fault here.
      if (!error && entry.compressed_size && *entry.compressed_size != packed_size) {
        report.faults.push_back(fmt::format("{}.zst: {} bytes, the manifest says {}", entry.path, packed_size,
                                            *entry.compressed_size));
      }
    }
    std::error_code ignored;
    fs::remove(scratch, ignored);
  }
  return report;
}

std::expected<SourceReport, std::string> check_installed(const fs::path& source_folder, const std::string& public_key,
                                                         const fs::path& game_folder) {
  SourceReport report;
  auto manifest = read_manifest(source_folder, public_key, report);
  if (!manifest) return std::unexpected(manifest.error());
  for (const FileEntry& entry : manifest->files) {
    auto target = entry_path(game_folder, entry);
    if (!target) return std::unexpected(target.error());
    // Compressed entries are counted, but only the plain file is checked here; entries the source
    // serves elsewhere are checked too.
    if (entry.compressed) ++report.compressed;
    check_file(*target, entry, entry.path, report.faults);
  }
  return report;
}

}  // namespace launcher::publish
