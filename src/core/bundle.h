// The deployment bundle built into the program (and the preview file that
// stands in for it in preview mode): project title, links, update sources,
// feed addresses, window size, manifest key.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace launcher {

// The project's web site address (https, no path), fixed at build time.
[[nodiscard]] std::string_view project_site_url();
// The placeholder update address of the hand-built fallback bundle.
[[nodiscard]] std::string_view fallback_update_url();

struct LauncherLinks {
  std::string account;
  std::string register_;  // TOML key "register"
  std::string forum;
  std::string support;
  std::string donate;
  std::string telegram;
  std::string discord;
  bool operator==(const LauncherLinks&) const = default;
};

struct UpdateMirrorEntry {
  std::string name;
  std::string url;
  bool operator==(const UpdateMirrorEntry&) const = default;
};

struct LauncherBundle {
  std::string updater_version = "1.0.0";
  std::string project_name = "Varnhold Project";
  std::string site_url = std::string(project_site_url());
  std::string home_hero_servers_url;
  std::string update_server_url;
  std::vector<std::string> mirrors;
  std::vector<UpdateMirrorEntry> update_mirrors;
  std::string manifest_public_key;
  std::string news_feed_url;
  std::string changelog_feed_url;
  std::string background_image_url;
  uint32_t window_width = 1100;
  uint32_t window_height = 900;
  LauncherLinks links;
  bool operator==(const LauncherBundle&) const = default;
};

struct LauncherPreviewFile {
  LauncherBundle bundle;
  std::string background_image_path;
  std::string launcher_logo_path;
  bool operator==(const LauncherPreviewFile&) const = default;
};

// A bundle holding every field's default (what an empty TOML text reads as).
[[nodiscard]] LauncherBundle default_launcher_bundle();
// The hand-built bundle start-up takes when the built-in text does not read.
[[nodiscard]] LauncherBundle fallback_launcher_bundle();
[[nodiscard]] std::expected<LauncherBundle, std::string> parse_launcher_bundle(std::string_view text);
[[nodiscard]] std::expected<LauncherPreviewFile, std::string> parse_preview_file(std::string_view text);
[[nodiscard]] LauncherBundle clone_launcher_bundle(const LauncherBundle& bundle);
// The bundle text built into the program.
[[nodiscard]] std::string_view builtin_bundle_text();

}  // namespace launcher
