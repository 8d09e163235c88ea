// Publishes a launcher build in an update source: the executable under
// "updater/" and the descriptor "updater/version.json" that offers it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace launcher::publish {

struct UpdaterRelease {
  std::string version;
  // The launcher build to offer.
  std::filesystem::path executable;
  // The descriptor's `url`: empty means "updater/Launcher.exe" under the
  // source; a relative reference is placed under the source; an absolute
  // http(s) or file address is hosted elsewhere and not copied.
  std::string url;
  std::string changelog;
  std::string source_base_url;
};

struct PublishedUpdater {
  std::string sha256;
  // Where the executable was copied inside the source; empty when `url` is
  // an absolute address.
  std::filesystem::path copied_to;
  std::filesystem::path descriptor;
};

// The descriptor's text: `version`, `url`, `sha256`, `changelog`,
// `source_base_url` (all strings), two-space indentation, a final line break.
[[nodiscard]] std::string updater_descriptor_text(const UpdaterRelease& release, const std::string& sha256);

// Copies the executable into the source (when `url` points inside it), hashes
// it and writes "updater/version.json" last.
[[nodiscard]] std::expected<PublishedUpdater, std::string> publish_updater(const std::filesystem::path& source_folder,
                                                                           const UpdaterRelease& release);

}  // namespace launcher::publish
