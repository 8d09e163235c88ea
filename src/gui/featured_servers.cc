/*
 * Fetches the featured-servers JSON in the background and hands each answer to the GUI as a
 * GuiEvent. make_client builds the HTTP client once per task, and ask turns one GET into
 * HeroServers or HeroServersFailed. fetch_home_hero_servers rebuilds the address from the
 * settings' current language on every round, so a language change takes effect on the next
 * request. Between rounds it waits on the refresh signal, which page_commands.cc notifies when the
 * language changes, or on a stoppable sleep.
 */
#include "gui/featured_servers.h"

#include <fmt/format.h>

#include "core/i18n.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/update_sources.h"
#include "gui/page_json.h"
#include "net/http_client.h"

namespace launcher {
namespace {

constexpr std::chrono::seconds kRequestTimeout{18};
constexpr std::chrono::seconds kConnectTimeout{8};

// Each step keeps the user agent: first a client with both time-outs, then one without them, then
// a default-constructed client. Every path returns a client.
net::HttpClient make_client() {
  net::HttpClientSettings settings;
  settings.total_timeout = kRequestTimeout;
  settings.connect_timeout = kConnectTimeout;
  settings.user_agent = hero_servers_user_agent();
  if (auto client = net::HttpClient::create(settings)) return std::move(*client);
  // Without its time-outs, but still with the site's expected user agent.
  net::HttpClientSettings fallback;
  fallback.user_agent = settings.user_agent;
  if (auto client = net::HttpClient::create(fallback)) return std::move(*client);
  return net::HttpClient();
}

// The event for one request: the data, or why there is none.
GuiEvent ask(const net::HttpClient& client, const std::string& address) {
  std::string failure;
  // The body limit makes an oversized answer fail here, like any other transport error.
  auto response = client.get(address, {{"Accept", "application/json"}}, {.max_body_bytes = kMaxHeroAnswerBytes});
  if (!response) {
    failure = response.error();
  } else if (!response->head.is_success()) {
    failure = "HTTP " + response->head.status_line();
  } else if (auto value = parse_outside_json(response->body); !value) {
    failure = value.error();
  } else {
    // end() stands for "no error member" on non-objects, so arrays and scalars pass through as
    // data.
    const auto error = value->is_object() ? value->find("error") : value->end();
    // Only the exact string "unavailable" becomes a failure, and it is not logged. An "error"
    // member with any other value still passes as data.
    if (value->is_object() && error != value->end() && error->is_string() && *error == "unavailable") {
      return GuiEvent::HeroServersFailed{"unavailable"};
    }
    return GuiEvent::HeroServers{std::move(*value)};
  }
  // Failures are logged at debug level only, with the address asked.
  log::debug(log::kHomeHeroServers, "home-hero-servers ({}): {}", address, failure);
  return GuiEvent::HeroServersFailed{std::move(failure)};
}

}  // namespace

// With SITE as the normalised site and code "de": a featured address equal to
// SITE/api/home-hero-servers becomes SITE/de/api/home-hero-servers. Any other featured address is
// used unchanged and ignores the code. No featured address but a site gives the localised form.
// Neither gives empty, which makes the task sleep.
std::string hero_servers_request_address(const LauncherBundle& bundle, std::string_view code) {
  const std::string featured = normalize_url(bundle.home_hero_servers_url);
  const std::string site = normalize_url(bundle.site_url);
  const auto localised = [&] { return fmt::format("{}/{}/api/home-hero-servers", site, code); };
  if (!featured.empty()) {
    if (!site.empty() && featured == fmt::format("{}/api/home-hero-servers", site)) return localised();
    return featured;
  }
  if (!site.empty()) return localised();
  return {};
}

std::string hero_servers_user_agent() {
  return fmt::format("DovrikUpdater/1.0 (home-hero-servers; +{})", project_site_url());
}

void fetch_home_hero_servers(GuiEventSender events, LauncherBundle bundle, SharedSettings settings,
                             HeroRefreshSignal refresh) {
  const net::HttpClient client = make_client();
  while (!this_task::stop_requested()) {
    const std::string code = normalize_lang(settings->with([](const LauncherSettings& s) { return s.language; }));
    const std::string address = hero_servers_request_address(bundle, code);
    if (address.empty()) {
      // A false result from the sleep ends the task.
      if (!this_task::sleep_for(kHeroRefreshPause)) return;
      continue;
    }
    GuiEvent event = ask(client, address);
    // An answer that arrives after a stop request is dropped rather than sent.
    if (this_task::stop_requested()) return;
    events.send(std::move(event));
    if (refresh) {
      // The wait's result is not checked; the loop condition then decides whether to go on.
      refresh->wait_for(kHeroRefreshPause);
    } else if (!this_task::sleep_for(kHeroRefreshPause)) {
      return;
    }
  }
}

}  // namespace launcher
