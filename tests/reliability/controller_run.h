// The controller task as start-up hands it over, over a given game folder
// and update sources: what the driver program and the in-process tests both
// start. The first source is the saved preference, so no probing happens
// and every job goes to it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/messages.h"
#include "core/settings.h"
#include "core/startup.h"
#include "core/update_sources.h"

namespace launcher::testing {

struct UpdateSetup {
  // The source the jobs use: an address or a folder.
  std::string source;
  // Further sources in the list ("Mirror N"); with one or more, a failure
  // that another source may cure ends in MirrorFailed.
  std::vector<std::string> mirrors;
  std::string game_folder;
  // The game client, as the launcher's configuration names it by default.
  std::string game_exe = "system/qx.exe";
  // Hex Ed25519 key; blank switches the signature check off.
  std::string public_key;
  uint64_t parallel = 4;
  uint64_t connect_timeout_sec = 5;
  // The total time limit of one request; for a game-file transfer, the span
  // of its stall limit.
  uint64_t read_timeout_sec = 60;
};

// What a controller task is started with, and the GUI's two ends of it.
struct ControllerParts {
  ControllerStart start;
  WorkerCommandSender commands;
  GuiEventReceiver events;
};

[[nodiscard]] inline ControllerParts make_controller(const UpdateSetup& setup) {
  Config config;
  config.game.game_path = setup.game_folder;
  config.game.game_exe = setup.game_exe;
  config.server.update_server_url = setup.source;
  config.server.mirrors = setup.mirrors;
  config.server.manifest_public_key = setup.public_key;
  config.network.connect_timeout_sec = setup.connect_timeout_sec;
  config.network.read_timeout_sec = setup.read_timeout_sec;
  config.network.max_parallel_downloads = setup.parallel;

  std::vector<UpdateSource> sources = {{"Primary", setup.source}};
  std::vector<std::string> manual = {setup.source};
  for (std::size_t i = 0; i < setup.mirrors.size(); ++i) {
    sources.push_back({fmt::format("Mirror {}", i + 1), setup.mirrors[i]});
    manual.push_back(setup.mirrors[i]);
  }

  LauncherSettings settings;
  settings.language = "ru";
  settings.max_parallel_downloads = setup.parallel;
  settings.cache_in_appdata = true;
  settings.preferred_update_server_url = setup.source;

  auto [events, event_receiver] = make_gui_event_channel();
  auto [commands, command_receiver] = make_worker_command_channel();
  ControllerStart start{
      .events = std::move(events),
      .config = std::move(config),
      .current_version = "1.0.16",
      .manual_mirror_urls = std::move(manual),
      .commands = std::move(command_receiver),
      .settings = std::make_shared<SharedSettingsRecord>(settings),
      .update_sources = std::make_shared<const std::vector<UpdateSource>>(std::move(sources)),
      .preview = false,
  };
  return ControllerParts{std::move(start), std::move(commands), std::move(event_receiver)};
}

// Whether `event` is the one that ends an update job.
[[nodiscard]] inline bool ends_job(const GuiEvent& event) {
  return event.get_if<GuiEvent::PatchComplete>() || event.get_if<GuiEvent::UpdateFailed>() ||
         event.get_if<GuiEvent::UpdateCancelled>() || event.get_if<GuiEvent::MirrorFailed>();
}

}  // namespace launcher::testing
