// The automatic choice of update source: a configured local folder at once,
// otherwise the first configured address that answers a cheap probe, asked
// through the system's name resolution and through DNS-over-HTTPS at the
// same time; the configured primary address when none answers in time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/channel.h"
#include "core/config.h"
#include "core/messages.h"
#include "core/update_sources.h"
#include "net/http_client.h"

namespace launcher {

struct SourceChoice {
  // Of the answering probe; 0 when none answered or nothing was probed.
  uint64_t latency_ms = 0;
  std::string address;
  bool operator==(const SourceChoice&) const = default;
};

// What one probe reports: its latency and the candidate text as listed.
struct ProbeResult {
  uint64_t latency_ms = 0;
  std::string address;
};

using ProbeSender = Sender<ProbeResult>;
using DoneFlag = std::shared_ptr<std::atomic<bool>>;

struct SelectorOptions {
  // The two DNS-over-HTTPS endpoints; the build's public resolvers by default.
  std::string doh_first;
  std::string doh_second;
  // Extra trusted roots for the probes and the resolvers (tests).
  std::string extra_ca_file;
  // The timer each probe step races against.
  std::chrono::milliseconds step_timeout{3000};
  // How long the choice waits for the first answer after the last probe started.
  std::chrono::milliseconds deadline{4000};
};

// The addresses probed, in order: the update address (also when blank), then
// each mirror not already listed (exact text).
[[nodiscard]] std::vector<std::string> probe_candidates(const Config& config);

// Chooses the update source and sends exactly one SourceReady for it (log
// target "Launcher::server_selector"). Never fails. Blocking; returns at the
// first answer, at most `deadline` after the probes started.
[[nodiscard]] SourceChoice select_best_server(const Config& config, const std::vector<UpdateSource>& sources,
                                              std::string_view language, const GuiEventSender& events,
                                              const SelectorOptions& options = {});

// One probe of `candidate` through `client`: HEAD "/health", HEAD on the
// base, then ranged GETs of "/game/manifest.json" and "/manifest.json"; the
// first 2xx answer before the step's timer, while `done` is clear, is sent.
// Sends at most one result and reports no error.
void probe_mirror(const std::string& candidate, const net::HttpClient& client, const ProbeSender& results,
                  const DoneFlag& done, std::chrono::milliseconds step_timeout);
// Starts probe_mirror as a detached task and returns at once.
void spawn_mirror_probe(std::string candidate, net::HttpClient client, ProbeSender results, DoneFlag done,
                        std::chrono::milliseconds step_timeout);

}  // namespace launcher
