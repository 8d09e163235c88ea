// The controller: the one long-lived background task that carries out the
// player's update work. At start it looks for a newer launcher build and
// chooses the update source, then serves the GUI's commands one at a time,
// running at most one update job at a time.
#pragma once

#include <chrono>

#include "core/config.h"
#include "core/messages.h"
#include "core/startup.h"
#include "net/http_client.h"
#include "update/game_start.h"
#include "update/launcher_update_check.h"
#include "update/server_selector.h"

namespace launcher {

struct WorkerOptions {
  SelectorOptions selector;
  LauncherUpdateCheckOptions update_check;
  // How long Exit waits for a running job before aborting it.
  std::chrono::milliseconds exit_grace{2000};
  // For how long after a start of the game client Play starts no second one,
  // by this clock.
  std::chrono::milliseconds client_restart_guard{10000};
  ClientStartRecord::Clock client_clock = &std::chrono::steady_clock::now;
};

// Runs until Exit or until every command sender is gone. Blocking: start it
// as a task. In preview mode it only answers that the interface alone runs.
void run_worker(ControllerStart start);
void run_worker(ControllerStart start, const WorkerOptions& options);

// The patch engine's HTTP client from [network]: connect time-out, a total
// time-out per request (which a game-file transfer takes as the span of its
// stall limit instead, patch/http_download.h), the proxy. An unusable proxy is reported as a
// LogLine and left out; settings the client refuses give a default client.
[[nodiscard]] net::HttpClient build_patch_http_client(const NetworkConfig& network, const GuiEventSender& events);

}  // namespace launcher
