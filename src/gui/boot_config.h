// The page's boot configuration: one JSON object with everything
// project-specific the page shows (texts, links, pictures, feeds, mirrors,
// seen state), built once before the window exists, and the helpers that
// fetch the feeds and turn pictures into data addresses.
#pragma once

#include <chrono>
#include <expected>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/bundle.h"
#include "core/settings.h"

namespace launcher {

// Larger pictures are not inlined (the built-in one is used instead).
inline constexpr std::size_t kMaxDataUrlBytes = 12'000'000;

// The MIME type for a picture's file name by its extension (jpg, jpeg, png,
// gif, bmp, webp, any letter case); none for other or no extensions.
[[nodiscard]] std::optional<std::string> image_mime_type(const std::filesystem::path& path);
// "data:{mime};base64,{bytes}"; none for no bytes or more than kMaxDataUrlBytes.
[[nodiscard]] std::optional<std::string> encode_data_url(std::string_view bytes, std::string_view mime_type);
// The picture file as a data address typed by its name; none when it cannot
// be read, has no known extension or is empty or too large.
[[nodiscard]] std::optional<std::string> load_image_data_url(const std::filesystem::path& path);

// The most of a feed's body that is read: a longer feed is refused while it
// arrives, like one that does not read. Both feeds are held together, parsed,
// until the boot text is made; the value limit of outside JSON (page_json.h)
// keeps each under about 16 MB whatever its shape.
inline constexpr std::uint64_t kMaxFeedBytes = std::uint64_t{2} << 20;

struct FeedFetchLimits {
  // For the status line and headers, then for the whole body.
  std::chrono::milliseconds answer_timeout{8000};
  std::chrono::milliseconds body_timeout{8000};
  // Extra trusted root certificates (tests).
  std::string extra_ca_file;
};

// Why a feed brought no value: it was not to be had (no answer, an error
// status, a body that does not read), or its answer was longer than
// kMaxFeedBytes, which the page, reading under the same bound, would lose
// the same way.
enum class FeedFailure { Unreadable, TooLarge };

// GET `address` and its body as one JSON value. Blocks the calling thread for
// at most the two limits (and about a second to stop). No answer: a failure,
// silently; a status outside 2xx, or a body that is longer than kMaxFeedBytes
// or does not read as JSON (parse_outside_json): a failure and a warning.
[[nodiscard]] std::expected<nlohmann::json, FeedFailure> fetch_feed_json(std::string_view address,
                                                                         const FeedFetchLimits& limits = {});

struct FeedAddresses {
  std::string news;
  std::string changelog;
};
// The bundle's feed addresses, else "updater/news.json" and
// "updater/changelog.json" under its update address, else empty.
[[nodiscard]] FeedAddresses feed_addresses(const LauncherBundle& bundle);

struct BootInputs {
  const LauncherBundle& bundle;
  const SharedSettings& settings;
  // The GUI's current language code.
  std::string language;
  std::optional<std::string> background_image_path;
  std::optional<std::string> logo_path;
  bool featured_servers = false;
  std::string version_text;
};

using FeedFetcher = std::function<std::expected<nlohmann::json, FeedFailure>(std::string_view address)>;

// The boot configuration. Fetches the feeds (news first) through `fetch`.
[[nodiscard]] nlohmann::json build_boot_config(
    const BootInputs& inputs,
    const FeedFetcher& fetch = [](std::string_view address) { return fetch_feed_json(address); });

}  // namespace launcher
