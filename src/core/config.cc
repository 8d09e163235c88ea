/*
 * Reads the launcher's configuration from TOML through one toml_record description per section,
 * gathered under config_record, and offers the built-in default text beside a hand-built copy of
 * its values. Every key is read with field except manifest_public_key, the only one that uses
 * optional_field. load_default_config tries the built-in text first and falls back to the
 * hand-built values when that text does not read.
 */
#include "core/config.h"

#include "core/toml_record.h"

#ifndef LAUNCHER_TEST_UPDATE_URL
#error "LAUNCHER_TEST_UPDATE_URL must be defined by the build"
#endif

namespace launcher::embedded {
extern const std::string_view default_config_toml;
}

namespace launcher {
namespace {

namespace tr = toml_record;

tr::Record<UpdaterConfig> updater_record() {
  return {"UpdaterConfig", {tr::field("version", &UpdaterConfig::version, tr::read_string)}};
}

tr::Record<ServerConfig> server_record() {
  return {"ServerConfig",
          {
              tr::field("update_server_url", &ServerConfig::update_server_url, tr::read_string),
              tr::field("mirrors", &ServerConfig::mirrors, tr::read_string_list),
              tr::optional_field("manifest_public_key", &ServerConfig::manifest_public_key, tr::read_string),
          }};
}

tr::Record<GameConfig> game_record() {
  return {"GameConfig",
          {
              tr::field("game_path", &GameConfig::game_path, tr::read_string),
              tr::field("check_on_start", &GameConfig::check_on_start, tr::read_bool),
              tr::field("auto_start_game", &GameConfig::auto_start_game, tr::read_bool),
              tr::field("game_exe", &GameConfig::game_exe, tr::read_string),
          }};
}

tr::Record<NetworkConfig> network_record() {
  return {"NetworkConfig",
          {
              tr::field("proxy", &NetworkConfig::proxy, tr::read_string),
              tr::field("connect_timeout_sec", &NetworkConfig::connect_timeout_sec, tr::read_u64),
              tr::field("read_timeout_sec", &NetworkConfig::read_timeout_sec, tr::read_u64),
              tr::field("max_parallel_downloads", &NetworkConfig::max_parallel_downloads, tr::read_u64),
              tr::field("dns_override", &NetworkConfig::dns_override, tr::read_string),
          }};
}

const tr::Record<Config>& config_record() {
  // Built once, on the first call, with its four section records made inside the initializer;
  // every caller gets a reference to this one object.
  static const tr::Record<Config> record{
      "Config",
      {
          tr::field("updater", &Config::updater, tr::record_reader(updater_record())),
          tr::field("server", &Config::server, tr::record_reader(server_record())),
          tr::field("game", &Config::game, tr::record_reader(game_record())),
          tr::field("network", &Config::network, tr::record_reader(network_record())),
      }};
  return record;
}

}  // namespace

std::expected<Config, std::string> parse_config_text(std::string_view text) {
  return tr::read_document(text, config_record());
}

std::string_view default_config_text() { return embedded::default_config_toml; }

Config hand_built_default_config() {
  // This is what load_default_config returns when the built-in text fails to read, so the
  // configuration still has working values, for example a 10 second connect timeout, a 30 second
  // read timeout and 8 parallel downloads.
  return Config{
      .updater = {.version = "1.0.0"},
      .server = {.update_server_url = LAUNCHER_TEST_UPDATE_URL, .mirrors = {}, .manifest_public_key = ""},
      .game = {.game_path = ".", .check_on_start = true, .auto_start_game = false, .game_exe = "system/qx.exe"},
      .network = {.proxy = "",
                  .connect_timeout_sec = 10,
                  .read_timeout_sec = 30,
                  .max_parallel_downloads = 8,
                  .dns_override = ""},
  };
}

Config load_default_config() {
  // The parse error is dropped here, so the caller cannot tell whether the built-in text was read.
  if (auto config = parse_config_text(default_config_text())) return std::move(*config);
  return hand_built_default_config();
}

// A member-by-member copy; Config holds only strings, vectors, integers and bools.
Config clone_config(const Config& config) { return config; }

}  // namespace launcher
