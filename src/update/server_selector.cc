/*
 * Picks the update source by racing probes. A configured local folder is taken at once with no
 * network traffic. Otherwise each candidate address is probed in detached tasks through up to
 * three HTTP clients: one using the system's name resolution and two using DNS-over-HTTPS
 * resolvers. The tasks share a done flag and a bounded channel, and the first result received
 * wins. Once the choice is made the flag is set, so probes still running stop before their next
 * step or send.
 */
#include "update/server_selector.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/log.h"
#include "core/runtime.h"
#include "core/text.h"
#include "patch/source_location.h"
#include "update/doh_resolver.h"

namespace launcher {
namespace {

using Clock = std::chrono::steady_clock;

// Example: a configured connect time-out of 10 s becomes 5 s, and 0 becomes 2 s.
std::chrono::seconds clamp_seconds(uint64_t value, uint64_t low, uint64_t high) {
  return std::chrono::seconds(std::clamp(value, low, high));
}

// A probe client: short time-outs from [network], one idle connection per
// host, no proxy; a default client when these settings cannot be applied.
net::HttpClient make_probe_client(const Config& config, std::optional<net::Resolver> resolver,
                                  const std::string& extra_ca_file) {
  net::HttpClientSettings settings;
  settings.connect_timeout = clamp_seconds(config.network.connect_timeout_sec, 2, 5);
  settings.total_timeout = clamp_seconds(config.network.read_timeout_sec, 3, 6);
  settings.max_idle_connections = 1;
  settings.tcp_nodelay = true;
  settings.resolver = std::move(resolver);
  settings.extra_ca_file = extra_ca_file;
  auto client = net::HttpClient::create(std::move(settings));
  // The fallback client keeps none of these settings, including the resolver passed in.
  return client ? std::move(*client) : net::HttpClient();
}

enum class ProbeRequest { Head, RangedGet };

// The status of one probe request, or none when it failed or its timer ran
// out first. A request still running then is asked to stop and left to end
// by itself (its client's own time-outs bound it).
std::optional<long> status_within(const net::HttpClient& client, ProbeRequest kind, const std::string& url,
                                  std::chrono::milliseconds timer) {
  // The task holds its own copies of the client and URL, so a detached request never refers to
  // this frame. The ranged GET asks for one byte and its head callback returns false; only the
  // answer's status is used.
  auto request = spawn([client, kind, url]() -> std::optional<long> {
    auto head = kind == ProbeRequest::Head
                    ? client.head(url)
                    : client.get_streamed(url, {{"Range", "bytes=0-0"}},
                                          [](const net::HttpResponseHead&) { return false; }, {});
    if (!head) return std::nullopt;
    return head->status;
  });
  if (!request.wait_for(timer)) {
    request.abort();
    request.detach();
    return std::nullopt;
  }
  auto outcome = request.join();
  // An empty join result (the task itself failed) is reported like a failed request.
  return outcome ? *outcome : std::nullopt;
}

uint64_t whole_ms_since(Clock::time_point start) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

}  // namespace

// Duplicates are dropped by exact text only, with the update address first. Example: update
// address "a" and mirrors "a", "b", "b" give "a", "b".
std::vector<std::string> probe_candidates(const Config& config) {
  std::vector<std::string> candidates{config.server.update_server_url};
  for (const std::string& mirror : config.server.mirrors) {
    if (std::find(candidates.begin(), candidates.end(), mirror) == candidates.end()) candidates.push_back(mirror);
  }
  return candidates;
}

void probe_mirror(const std::string& candidate, const net::HttpClient& client, const ProbeSender& results,
                  const DoneFlag& done, std::chrono::milliseconds step_timeout) {
  std::string base = candidate;
  while (!base.empty() && base.back() == '/') base.pop_back();
  struct Step {
    ProbeRequest kind;
    std::string url;
    bool new_start;  // the ranged GETs share the start time of the first one
  };
  const Step steps[] = {
      {ProbeRequest::Head, base + "/health", true},
      {ProbeRequest::Head, base, true},
      {ProbeRequest::RangedGet, base + "/game/manifest.json", true},
      {ProbeRequest::RangedGet, base + "/manifest.json", false},
  };
  // Latency is measured from the start of the answering step, except that "/manifest.json" counts
  // from the start of "/game/manifest.json". Example: "/health" times out after 3 s and the base
  // answers 40 ms later, giving 40.
  Clock::time_point start = Clock::now();
  for (const Step& step : steps) {
    // The flag is checked before each step and again before sending. A probe that sees it set
    // after the choice stops without sending.
    if (done->load()) return;
    if (step.new_start) start = Clock::now();
    const auto status = status_within(client, step.kind, step.url, step_timeout);
    // A missing status or any non-2xx status moves on to the next step. After the last step the
    // probe ends silently.
    if (!status || *status < 200 || *status > 299) continue;
    if (done->load()) return;
    results.send(ProbeResult{whole_ms_since(start), candidate});
    return;
  }
}

void spawn_mirror_probe(std::string candidate, net::HttpClient client, ProbeSender results, DoneFlag done,
                        std::chrono::milliseconds step_timeout) {
  // The task's return value is unused; the detached task owns its copies of every argument.
  spawn([candidate = std::move(candidate), client = std::move(client), results = std::move(results),
         done = std::move(done), step_timeout] {
    probe_mirror(candidate, client, results, done, step_timeout);
    return 0;
  }).detach();
}

SourceChoice select_best_server(const Config& config, const std::vector<UpdateSource>& sources,
                                std::string_view language, const GuiEventSender& events,
                                const SelectorOptions& options) {
  const std::vector<std::string> candidates = probe_candidates(config);
  // Any candidate that parses as a local folder wins, even if it is listed after web addresses.
  for (const std::string& candidate : candidates) {
    const auto location = parse_update_source(candidate);
    if (location && std::holds_alternative<LocalSource>(*location)) {
      events.send(GuiEvent::SourceReady{0, source_display_label(language, candidate, sources)});
      return SourceChoice{0, candidate};
    }
  }

  // A task being stopped starts no probes.
  if (this_task::stop_requested()) return SourceChoice{0, config.server.update_server_url};

  // An empty option falls back to the build's endpoint.
  const std::string first_endpoint(options.doh_first.empty() ? doh_first_endpoint() : options.doh_first);
  const std::string second_endpoint(options.doh_second.empty() ? doh_second_endpoint() : options.doh_second);
  const net::HttpClient system_client = make_probe_client(config, std::nullopt, options.extra_ca_file);
  const auto first_resolver =
      std::make_shared<const DohResolver>(first_endpoint, make_doh_query_client(options.extra_ca_file));
  const net::HttpClient first_doh_client =
      make_probe_client(config, first_resolver->client_resolver(), options.extra_ca_file);
  const auto second_resolver =
      std::make_shared<const DohResolver>(second_endpoint, make_doh_query_client(options.extra_ca_file));
  const net::HttpClient second_doh_client =
      make_probe_client(config, second_resolver->client_resolver(), options.extra_ca_file);

  auto done = std::make_shared<std::atomic<bool>>(false);
  // Each probe sends at most once and each candidate gets at most three probes, so the capacity is
  // never exceeded.
  auto [results, answers] = make_channel<ProbeResult>(3 * candidates.size());
  // Example: one candidate with a blank DNS override gets two probes (system and first DoH); two
  // candidates get three each.
  const bool use_second = !trim_unicode_whitespace(config.network.dns_override).empty() || candidates.size() >= 2;
  for (const std::string& candidate : candidates) {
    spawn_mirror_probe(candidate, system_client, results, done, options.step_timeout);
    spawn_mirror_probe(candidate, first_doh_client, results, done, options.step_timeout);
    if (use_second) spawn_mirror_probe(candidate, second_doh_client, results, done, options.step_timeout);
  }

  // The choice keeps its own sender, so the wait ends only with an answer or
  // at the deadline, even when every probe has already given up.
  auto answer = answers.receive_for(options.deadline, this_task::stop_token());
  // Set only after the wait, so every probe still running stops at its next check.
  done->store(true);
  // The task running the choice is being stopped: it ends here, as at any
  // other point of waiting, without choosing.
  if (!answer && answer.error() == RecvError::Stopped) return SourceChoice{0, config.server.update_server_url};
  // The first result to arrive wins; its latency belongs to whichever of the three clients
  // answered.
  if (answer) {
    const std::string label = source_display_label(language, answer->address, sources);
    events.send(GuiEvent::SourceReady{answer->latency_ms, label});
    log::info(log::kServerSelector, "Выбран сервер: {} ({}, пинг {} ms)", label, answer->address, answer->latency_ms);
    return SourceChoice{answer->latency_ms, answer->address};
  }
  const std::string& primary = config.server.update_server_url;
  events.send(GuiEvent::SourceReady{0, source_display_label(language, primary, sources)});
  log::warn(log::kServerSelector, "Ни один сервер не ответил, используем основной из конфига");
  return SourceChoice{0, primary};
}

}  // namespace launcher
