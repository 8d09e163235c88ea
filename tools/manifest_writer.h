// Makes the "game/" half of an update source from a game folder: the files
// copied beside "manifest.json", ".zst" forms for the chosen ones, and the
// manifest that lists them with sizes and SHA-256 digests.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "patch/manifest.h"

namespace launcher::publish {

class SigningKey;

struct ManifestOptions {
  std::string version;
  std::string base_url;
  bool mandatory_update = false;
  // Glob patterns over the "/"-separated relative path ("*" also crosses
  // "/"); a file matching any of them gets a ".zst" form.
  std::vector<std::string> compress;
  // Files matching any of these are left out of the source.
  std::vector<std::string> exclude;
  // Per-file `url_override`, keyed by relative path.
  std::map<std::string, std::string> url_overrides;
  int level = 3;
  // Compression threads per file (0: none beyond the calling thread).
  int workers = 0;
  // Signs the new manifest ("manifest.sig" beside it); none: any earlier
  // signature is removed, since it would not match.
  const SigningKey* key = nullptr;
  // Asked while files are read; true ends the publish with the source left
  // as it was.
  std::function<bool()> interrupted;
  // Runs once the first chunk of a file has been read (a test's fixed point).
  std::function<void(std::string_view relative)> after_first_chunk;
};

// The folders a publish stages its files in are named with this prefix, at
// the top of the source's "game/" folder.
inline constexpr std::string_view kStagingPrefix = ".publish-staging-";

// The manifest's text: the launcher's field order, two-space indentation,
// names as UTF-8, a final line break. Optional fields that hold their
// defaults are left out.
[[nodiscard]] std::string manifest_json_text(const Manifest& manifest);

// Whether the launcher would install a file under exactly this relative path:
// the path must pass its own path rules unchanged and must not look like
// one of its temporary download names. The error says why not.
[[nodiscard]] std::expected<void, std::string> check_publishable_path(std::string_view relative);

// Glob match: "*" any run of bytes (also "/"), "?" one byte, "[...]" a set.
[[nodiscard]] bool glob_match(std::string_view pattern, std::string_view text);

// Walks `game_folder` and publishes it into `source_folder`/game/: every file
// (and the ".zst" forms asked for) is first copied into a staging folder
// there; only when all are staged and nothing stands in their way are they
// renamed into place, then manifest.json and manifest.sig. A publish that
// fails or is interrupted before that leaves the source as it was, without
// its staging folder; one killed outright leaves that folder, which the next
// publish removes. Entries are in byte order of their paths. Nothing is
// written when a file name cannot be published. `progress` (may be empty)
// hears each path.
[[nodiscard]] std::expected<Manifest, std::string> write_source_manifest(
    const std::filesystem::path& game_folder, const std::filesystem::path& source_folder,
    const ManifestOptions& options, const std::function<void(std::string_view)>& progress = {});

}  // namespace launcher::publish
