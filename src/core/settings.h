// Per-user settings ("launcher_settings.toml"), the shared in-memory copy,
// and the per-user file locations.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace launcher {

struct LauncherSettings {
  uint64_t max_parallel_downloads = 1;
  bool cache_in_appdata = true;
  std::string language = "en";
  std::string preferred_update_server_url;
  bool operator==(const LauncherSettings&) const = default;
};

[[nodiscard]] LauncherSettings normalize_settings(const LauncherSettings& settings);
[[nodiscard]] std::expected<LauncherSettings, std::string> parse_launcher_settings(std::string_view text);
// Reads and parses a settings file (not normalised).
[[nodiscard]] std::expected<LauncherSettings, std::string> read_launcher_settings_file(
    const std::filesystem::path& path);
[[nodiscard]] std::string serialize_launcher_settings(const LauncherSettings& settings);
[[nodiscard]] std::expected<void, std::string> save_launcher_settings(const LauncherSettings& settings);

[[nodiscard]] std::optional<std::filesystem::path> resolve_settings_path();
[[nodiscard]] std::optional<std::filesystem::path> resolve_feed_seen_path();
[[nodiscard]] std::optional<std::filesystem::path> resolve_file_state_cache_path();

// The one settings record shared by the GUI thread, the controller and the
// featured-servers task. Hold the lock only to copy values in or out.
class SharedSettingsRecord {
 public:
  explicit SharedSettingsRecord(LauncherSettings settings) : settings_(std::move(settings)) {}
  [[nodiscard]] LauncherSettings get() const {
    std::lock_guard lock(mutex_);
    return settings_;
  }
  void set(LauncherSettings settings) {
    std::lock_guard lock(mutex_);
    settings_ = std::move(settings);
  }
  template <class F>
  auto with(F&& fn) const {
    std::lock_guard lock(mutex_);
    return fn(settings_);
  }
  // Changes fields of the record in place, under the lock, leaving the
  // others as another writer may have just stored them.
  template <class F>
  void update(F&& fn) {
    std::lock_guard lock(mutex_);
    fn(settings_);
  }

 private:
  mutable std::mutex mutex_;
  LauncherSettings settings_;
};

using SharedSettings = std::shared_ptr<SharedSettingsRecord>;

}  // namespace launcher
