// Checks a published update source the way the launcher reads it: the
// manifest's signature and records, every listed file's size and digest, and
// each ".zst" form decompressed by the launcher's own decoder.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace launcher::publish {

struct SourceReport {
  std::string version;
  std::size_t files = 0;
  std::size_t compressed = 0;
  // Entries fetched from elsewhere (`url_override` or `base_url`), so not
  // looked at here.
  std::size_t elsewhere = 0;
  bool signature_checked = false;
  // One line per fault found; empty when the source is sound.
  std::vector<std::string> faults;
};

// Reads `source_folder`/game/manifest.json (and manifest.sig when
// `public_key` is not blank). The error is the launcher's own text for a
// manifest it would refuse; faults in the files are listed in the report.
[[nodiscard]] std::expected<SourceReport, std::string> check_source(const std::filesystem::path& source_folder,
                                                                    const std::string& public_key);

// The same manifest, checked against a game folder that the launcher has
// installed from the source: every listed file there with its size and
// SHA-256 (files served elsewhere included; ".zst" forms are not installed,
// so none is looked for). Files the manifest does not list are left alone.
[[nodiscard]] std::expected<SourceReport, std::string> check_installed(const std::filesystem::path& source_folder,
                                                                       const std::string& public_key,
                                                                       const std::filesystem::path& game_folder);

}  // namespace launcher::publish
