// The launcher's technical configuration ("config.toml"): game folder and
// executable, update server with mirrors and manifest key, network settings.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace launcher {

struct UpdaterConfig {
  std::string version;
  bool operator==(const UpdaterConfig&) const = default;
};

struct ServerConfig {
  std::string update_server_url;
  std::vector<std::string> mirrors;
  std::string manifest_public_key;
  bool operator==(const ServerConfig&) const = default;
};

struct GameConfig {
  std::string game_path;
  bool check_on_start = false;
  bool auto_start_game = false;
  std::string game_exe;
  bool operator==(const GameConfig&) const = default;
};

struct NetworkConfig {
  std::string proxy;
  uint64_t connect_timeout_sec = 0;
  uint64_t read_timeout_sec = 0;
  uint64_t max_parallel_downloads = 0;
  std::string dns_override;
  bool operator==(const NetworkConfig&) const = default;
};

struct Config {
  UpdaterConfig updater;
  ServerConfig server;
  GameConfig game;
  NetworkConfig network;
  bool operator==(const Config&) const = default;
};

// Reads a whole Config from TOML text; the error is the reader's description.
[[nodiscard]] std::expected<Config, std::string> parse_config_text(std::string_view text);
// The built-in default configuration; never fails.
[[nodiscard]] Config load_default_config();
[[nodiscard]] Config clone_config(const Config& config);
// The built-in default text itself.
[[nodiscard]] std::string_view default_config_text();
// The built-in default values built by hand (what the default text reads as).
[[nodiscard]] Config hand_built_default_config();

}  // namespace launcher
