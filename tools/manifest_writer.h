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
};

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

// Walks `game_folder`, copies every file into `source_folder`/game/ (writing
// ".zst" forms as asked) and writes `source_folder`/game/manifest.json last.
// Entries are in byte order of their paths. Nothing is written when a file
// name cannot be published. `progress` (may be empty) hears each path.
[[nodiscard]] std::expected<Manifest, std::string> write_source_manifest(
    const std::filesystem::path& game_folder, const std::filesystem::path& source_folder,
    const ManifestOptions& options, const std::function<void(std::string_view)>& progress = {});

}  // namespace launcher::publish
