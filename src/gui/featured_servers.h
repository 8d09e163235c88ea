// The featured-servers task: asks the project site for its featured game
// servers in the player's language, at start, every 90 seconds and at once
// when the player changes the language, and hands each answer to the GUI.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/bundle.h"
#include "core/messages.h"
#include "core/settings.h"
#include "core/startup.h"

namespace launcher {

inline constexpr std::chrono::seconds kHeroRefreshPause{90};
// The site lists a handful of servers; a longer answer is refused while it
// arrives, like one that does not read.
inline constexpr std::uint64_t kMaxHeroAnswerBytes = std::uint64_t{1} << 20;

// The address asked for the language `code`: the bundle's featured-servers
// address (the site's default path becomes its localised form), else the
// localised path under the site; empty when the bundle names neither.
[[nodiscard]] std::string hero_servers_request_address(const LauncherBundle& bundle, std::string_view code);

// "DovrikUpdater/1.0 (home-hero-servers; +SITE)" with the build's site address.
[[nodiscard]] std::string hero_servers_user_agent();

// Runs until the task is asked to stop; sends HeroServers or
// HeroServersFailed after every request.
void fetch_home_hero_servers(GuiEventSender events, LauncherBundle bundle, SharedSettings settings,
                             HeroRefreshSignal refresh);

}  // namespace launcher
