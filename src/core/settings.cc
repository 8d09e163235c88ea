/*
 * Reads, cleans and writes the per-user launcher settings, and builds the per-user file paths. A
 * static field record drives parsing. Serialization writes the four keys by hand, so the record
 * and the format string must be kept in step. Parsing keeps values as written and callers
 * normalize afterwards, while save_launcher_settings normalizes before it writes, so a saved file
 * holds only cleaned values. Each path is a roaming or local base folder plus a fixed subfolder,
 * and is empty when no base folder can be found.
 */
#include "core/settings.h"

#include "core/text.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/file_io.h"
#include "core/toml_record.h"
#include "core/update_sources.h"
#include "platform/system.h"

namespace launcher {
namespace {

namespace tr = toml_record;

constexpr std::string_view kFolderName = "DovrikLauncher";

const tr::Record<LauncherSettings>& settings_record() {
  // Built once, on first use, and reused by every later parse; a function-local static is
  // initialised only once even with several threads.
  static const tr::Record<LauncherSettings> record{
      "LauncherSettings",
      {
          tr::field("max_parallel_downloads", &LauncherSettings::max_parallel_downloads, tr::read_u64),
          tr::field("cache_in_appdata", &LauncherSettings::cache_in_appdata, tr::read_bool),
          tr::field("language", &LauncherSettings::language, tr::read_string),
          tr::optional_field("preferred_update_server_url", &LauncherSettings::preferred_update_server_url,
                             tr::read_string),
      }};
  return record;
}

std::optional<std::filesystem::path> from_env(std::string_view variable) {
  if (auto value = platform::env_var(variable)) return std::filesystem::path(*value);
  return std::nullopt;
}

// The roaming per-user folder: APPDATA when set, else the platform's own.
std::optional<std::filesystem::path> roaming_base() {
  if (auto base = from_env("APPDATA")) return base;
  return platform::native_roaming_data_dir();
}

// The local per-user folder: LOCALAPPDATA, else APPDATA, else the platform's
// own local folder, else its roaming one.
std::optional<std::filesystem::path> local_base() {
  if (auto base = from_env("LOCALAPPDATA")) return base;
  if (auto base = from_env("APPDATA")) return base;
  if (auto base = platform::native_local_data_dir()) return base;
  return platform::native_roaming_data_dir();
}

// An empty base gives an empty result, so callers see the missing folder instead of a path
// relative to the current directory.
std::optional<std::filesystem::path> under(std::optional<std::filesystem::path> base, std::string_view file_name) {
  if (!base) return std::nullopt;
  return *base / kFolderName / file_name;
}

}  // namespace

LauncherSettings normalize_settings(const LauncherSettings& settings) {
  LauncherSettings normal = settings;
  // The string is trimmed and then lower-cased, and lower-casing touches only A-Z, so the
  // native-script names must match exactly as listed. For example "  Russian " becomes "russian"
  // and maps to "ru"; anything unrecognised, empty included, becomes "en".
  const std::string language = ascii_lowercase(trim_unicode_whitespace(settings.language));
  if (language == "ru" || language == "russian" || language == "русский") {
    normal.language = "ru";
  } else if (language == "uk" || language == "ukrainian" || language == "українська") {
    normal.language = "uk";
  } else {
    normal.language = "en";
  }
  // Same 1..20 range as default_parallel_downloads: 0 becomes 1 and 50 becomes 20.
  normal.max_parallel_downloads = std::clamp<uint64_t>(settings.max_parallel_downloads, 1, 20);
  // Only trimmed; the address itself is not checked here.
  normal.preferred_update_server_url = std::string(trim_unicode_whitespace(settings.preferred_update_server_url));
  return normal;
}

std::expected<LauncherSettings, std::string> parse_launcher_settings(std::string_view text) {
  return tr::read_document(text, settings_record());
}

std::expected<LauncherSettings, std::string> read_launcher_settings_file(const std::filesystem::path& path) {
  auto text = read_text_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_launcher_settings(*text);
}

std::string serialize_launcher_settings(const LauncherSettings& settings) {
  // Strings go through quote_string so their content survives a later parse; the number and the
  // bool are written bare. The address key is written even when it is empty.
  return fmt::format(
      "max_parallel_downloads = {}\ncache_in_appdata = {}\nlanguage = {}\npreferred_update_server_url = {}\n",
      settings.max_parallel_downloads, settings.cache_in_appdata, tr::quote_string(settings.language),
      tr::quote_string(settings.preferred_update_server_url));
}

std::expected<void, std::string> save_launcher_settings(const LauncherSettings& settings) {
  const LauncherSettings normal = normalize_settings(settings);
  const auto path = resolve_settings_path();
  // With no base folder nothing is written and the caller gets an error sentence.
  if (!path) return std::unexpected(std::string("Не удалось определить путь для настроек"));
  return write_file_atomically(*path, serialize_launcher_settings(normal));
}

// Settings and feed state use the roaming base; the file-state cache below uses the local one.
std::optional<std::filesystem::path> resolve_settings_path() { return under(roaming_base(), "launcher_settings.toml"); }

std::optional<std::filesystem::path> resolve_feed_seen_path() { return under(roaming_base(), "feed_seen.json"); }

std::optional<std::filesystem::path> resolve_file_state_cache_path() {
  return under(local_base(), "file_state_cache.json");
}

}  // namespace launcher
