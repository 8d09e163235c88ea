// The launcher's own update check: every configured source is asked for
// "updater/version.json", the newest build above the running version is
// offered to the player. Also the strict descriptor reader and the version
// comparison.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/messages.h"
#include "net/http_client.h"

namespace launcher {

// A descriptor is a few short texts; a longer answer or file is refused
// while it is read, not held.
inline constexpr std::size_t kMaxDescriptorBytes = std::size_t{256} << 10;

// One part of a version text: an unsigned 64-bit decimal number with at most
// one leading "+"; anything else (empty, other characters, too large) is 0.
[[nodiscard]] uint64_t parse_version_part(std::string_view part);
// The parts of a version text split at every ".".
[[nodiscard]] std::vector<uint64_t> parse_version_parts(std::string_view version);
// Whether `a` is a newer version than `b` (missing parts count as 0).
[[nodiscard]] bool is_newer_version(std::string_view a, std::string_view b);

[[nodiscard]] UpdaterVersionInfo clone_updater_version_info(const UpdaterVersionInfo& info);

// Reads a descriptor: a JSON object with the string fields `version`, `url`,
// `sha256`, `changelog` and optionally `source_base_url` (or an array of them
// in that order); unknown keys ignored, missing and repeated ones refused.
// The error is the reader's text with its line and column.
[[nodiscard]] std::expected<UpdaterVersionInfo, std::string> parse_updater_version_info(std::string_view json);

struct LauncherUpdateCheckOptions {
  // Total time-out of each descriptor request.
  std::chrono::milliseconds request_timeout{10'000};
  // Extra trusted roots for the descriptor requests (tests).
  std::string extra_ca_file;
};

// Asks every source of `config` ([server] update address, then the mirrors
// not already listed) in turn and sends SelfUpdateOffer for the newest
// descriptor above `current_version`, which it also returns. Per-source
// failures are logged and skipped. Errors: the client cannot be built, or a
// local descriptor names a file outside its folder (nothing is offered then).
// Blocking.
[[nodiscard]] std::expected<std::optional<UpdaterVersionInfo>, std::string> check_launcher_update(
    std::string_view current_version, const Config& config, const GuiEventSender& events,
    const LauncherUpdateCheckOptions& options = {});

}  // namespace launcher
