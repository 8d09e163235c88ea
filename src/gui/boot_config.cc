/*
 * Assembles the JSON object the page boots from, plus the helpers behind it: picture file names to
 * MIME types, bytes to base64 data addresses, and an HTTP feed fetch bounded in time and size.
 * build_boot_config reads the bundle and inputs, inlines the background and logo (file first,
 * built-in bytes as fallback), resolves the feed addresses, fetches news then changelog through
 * the injected fetcher, and lists the update sources. fetch_feed_json runs the request on a
 * spawned task and watches its progress through a shared FeedTransfer, so the calling thread can
 * give up at either of two deadlines.
 */
#include "gui/boot_config.h"

#include <openssl/evp.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/feed_seen.h"
#include "core/file_io.h"
#include "core/i18n.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/text.h"
#include "core/update_sources.h"
#include "gui/builtin_assets.h"
#include "gui/page_json.h"
#include "net/http_client.h"

namespace launcher {
namespace {

using nlohmann::json;

std::string trimmed(std::string_view text) { return std::string(trim_unicode_whitespace(text)); }

// A configured path that does not load (unknown extension, unreadable, empty or over
// kMaxDataUrlBytes) falls back to the built-in bytes; null results only when those cannot be
// encoded either.
json picture(const std::optional<std::string>& path, std::string_view builtin, std::string_view builtin_type) {
  if (path) {
    if (auto url = load_image_data_url(*path)) return *url;
  }
  if (auto url = encode_data_url(builtin, builtin_type)) return *url;
  return nullptr;
}

// How the HTTP client's texts for a failure while reading a body begin.
constexpr std::string_view kBodyErrorPrefix = "error reading response body";

// What the fetch task reports to the waiting thread.
struct FeedTransfer {
  std::mutex mutex;
  std::condition_variable changed;
  // Set by the head callback once the status line and headers are in; it lets the waiting thread
  // move from the answer deadline to the body deadline.
  bool head_in = false;
  // Set after get_streamed returns, whatever its outcome, so a request that fails early also ends
  // the first wait.
  bool finished = false;
};

struct FeedAnswer {
  // Holds the head on success, otherwise the client's error text, which is inspected by prefix and
  // content after join.
  std::expected<net::HttpResponseHead, std::string> head;
  std::string body;
};

}  // namespace

std::optional<std::string> image_mime_type(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  // A dot at position 0 means a name such as ".png" with no stem, which is refused; "a.tar.PNG"
  // takes the last dot and lowercases to "png".
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  const std::string extension = ascii_lowercase(std::string_view(name).substr(dot + 1));
  if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
  if (extension == "png") return "image/png";
  if (extension == "gif") return "image/gif";
  if (extension == "bmp") return "image/bmp";
  if (extension == "webp") return "image/webp";
  return std::nullopt;
}

std::optional<std::string> encode_data_url(std::string_view bytes, std::string_view mime_type) {
  if (bytes.empty() || bytes.size() > kMaxDataUrlBytes) return std::nullopt;
  std::string url = "data:" + std::string(mime_type) + ";base64,";
  const std::size_t prefix = url.size();
  // Base64 needs 4 characters per started group of 3 bytes, plus one for the terminating zero
  // EVP_EncodeBlock writes: 5 bytes give 4 * 2 + 1 = 9.
  url.resize(prefix + 4 * ((bytes.size() + 2) / 3) + 1);
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(url.data() + prefix),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  // Shrinks to the count EVP_EncodeBlock reports, which leaves out that terminating zero.
  url.resize(prefix + static_cast<std::size_t>(written));
  return url;
}

std::optional<std::string> load_image_data_url(const std::filesystem::path& path) {
  const auto mime_type = image_mime_type(path);
  if (!mime_type) return std::nullopt;
  std::error_code error;
  // The size is checked first so that an empty or oversized file is refused without reading it.
  const auto size = std::filesystem::file_size(path, error);
  if (error || size == 0 || size > kMaxDataUrlBytes) return std::nullopt;
  const auto bytes = read_file_bytes(path, kMaxDataUrlBytes);
  if (!bytes) return std::nullopt;
  return encode_data_url(*bytes, *mime_type);
}

std::expected<nlohmann::json, FeedFailure> fetch_feed_json(std::string_view address, const FeedFetchLimits& limits) {
  const auto unreadable = std::unexpected(FeedFailure::Unreadable);
  net::HttpClientSettings settings;
  settings.connect_timeout = limits.answer_timeout;
  settings.extra_ca_file = limits.extra_ca_file;
  settings.max_idle_connections = 0;
  auto client = net::HttpClient::create(std::move(settings));
  if (!client) return unreadable;

  // The request runs as a task of its own so that each limit can stop it
  // where it is: waiting for the answer, or in the middle of the body.
  auto transfer = std::make_shared<FeedTransfer>();
  // The task owns the client, its own copy of the address and a share of transfer, so these stay
  // alive however the waiting thread leaves.
  auto task = spawn([client = std::move(*client), url = std::string(address), transfer] {
    FeedAnswer answer;
    answer.head = client.get_streamed(
        url, {},
        [&](const net::HttpResponseHead& head) {
          {
            std::lock_guard lock(transfer->mutex);
            transfer->head_in = true;
          }
          transfer->changed.notify_all();
          // Whether the body should be taken: only for a success status.
          return head.is_success();
        },
        [&](std::string_view chunk) {
          // Collected in the task's own answer and only handed over through join, never read while
          // the task runs.
          answer.body.append(chunk);
          return true;
        },
        {.max_body_bytes = kMaxFeedBytes});
    {
      std::lock_guard lock(transfer->mutex);
      transfer->finished = true;
    }
    transfer->changed.notify_all();
    return answer;
  });

  std::unique_lock lock(transfer->mutex);
  // Either flag ends the first wait: a request that fails before any head sets only finished and
  // goes straight on to join.
  if (!transfer->changed.wait_for(lock, limits.answer_timeout, [&] { return transfer->head_in || transfer->finished; })) {
    lock.unlock();
    task.abort();  // no answer in time: the handle waits for the task to stop
    return unreadable;
  }
  // The second wait starts its own clock, so the caller blocks for at most answer_timeout plus
  // body_timeout; when finished is already set it returns at once.
  const bool body_in_time = transfer->changed.wait_for(lock, limits.body_timeout, [&] { return transfer->finished; });
  lock.unlock();
  if (!body_in_time) {
    task.abort();
    log::warn(log::kGui, "Новости: не удалось разобрать JSON с {}: {}", address,
              "error decoding response body: operation timed out");
    return unreadable;
  }
  auto answer = task.join();
  // join gives no value when the task produced none, which counts as unreadable.
  if (!answer) return unreadable;
  if (!answer->head) {
    // Failed before any answer came (the connection, the name, TLS), or while
    // the body was read; an answer that announces more than the bound is
    // refused before it is handed over, and counts as a body that does not
    // read.
    const std::string& error = answer->head.error();
    // An error with no head received that is not a body-read error stays silent, as a missing
    // answer; any other error is warned about, and TooLarge is reported when the text contains
    // kBodyTooLarge.
    if (!transfer->head_in && !error.starts_with(kBodyErrorPrefix)) return unreadable;
    log::warn(log::kGui, "Новости: не удалось разобрать JSON с {}: {}", address, error);
    return std::unexpected(error.find(net::kBodyTooLarge) != std::string::npos ? FeedFailure::TooLarge
                                                                                 : FeedFailure::Unreadable);
  }
  if (!answer->head->is_success()) {
    log::warn(log::kGui, "Новости: {} — HTTP {}", address, answer->head->status_line());
    return unreadable;
  }
  // Only a 2xx body gets here; parse_outside_json applies the value limits for outside JSON.
  auto value = parse_outside_json(answer->body);
  if (!value) {
    log::warn(log::kGui, "Новости: не удалось разобрать JSON с {}: {}", address, value.error());
    return unreadable;
  }
  return std::move(*value);
}

FeedAddresses feed_addresses(const LauncherBundle& bundle) {
  const std::string base = normalize_url(bundle.update_server_url);
  // Example: an empty news_feed_url with update_server_url " base/ " gives "base" plus
  // "/updater/news.json"; with both empty the result is empty and build_boot_config skips that
  // feed.
  const auto address = [&](const std::string& configured, std::string_view under_base) {
    std::string own = trimmed(configured);
    if (!own.empty()) return own;
    if (!base.empty()) return base + std::string(under_base);
    return std::string();
  };
  return {address(bundle.news_feed_url, "/updater/news.json"),
          address(bundle.changelog_feed_url, "/updater/changelog.json")};
}

nlohmann::json build_boot_config(const BootInputs& inputs, const FeedFetcher& fetch) {
  const LauncherBundle& bundle = inputs.bundle;
  const LauncherLinks& links = bundle.links;
  std::string account = trimmed(links.account);
  // An empty account link falls back to the bundle's site address.
  if (account.empty()) account = trimmed(bundle.site_url);
  const json urls = {{"account", account},          {"discord", links.discord},   {"donate", links.donate},
                     {"forum", links.forum},        {"register", links.register_}, {"support", links.support},
                     {"telegram", links.telegram}};
  const std::string language_code = normalize_lang(inputs.language);

  json background = picture(inputs.background_image_path, builtin_background_jpeg(), "image/jpeg");
  json logo = picture(inputs.logo_path, builtin_logo_png(), "image/png");

  const FeedAddresses feeds = feed_addresses(bundle);
  json news = nullptr;
  if (!feeds.news.empty()) {
    log::info(log::kGui, "Новости: запрос {}", feeds.news);
    // Any failure, TooLarge included, leaves the feed null in the boot object.
    if (auto value = fetch(feeds.news)) news = std::move(*value);
  }
  json changelog = nullptr;
  if (!feeds.changelog.empty()) {
    log::info(log::kGui, "Change log: запрос {}", feeds.changelog);
    if (auto value = fetch(feeds.changelog)) changelog = std::move(*value);
  }

  json mirrors = json::array();
  for (const UpdateSource& source : collect_update_sources(bundle)) {
    mirrors.push_back({{"name", source.label}, {"url", source.url}});
  }
  const std::string preferred =
      inputs.settings->with([](const LauncherSettings& s) { return s.preferred_update_server_url; });
  // The picker is offered only when there are at least two sources to choose between.
  const bool show_picker = mirrors.size() >= 2;

  return json{{"backgroundDataUrl", std::move(background)},
              {"backgroundImageUrl", trimmed(bundle.background_image_url)},
              {"changelogFeedData", std::move(changelog)},
              {"changelogFeedUrl", feeds.changelog},
              {"feedSeen", load_feed_seen_state()},
              {"langCatalog", init_lang_table()},
              {"langCode", language_code},
              {"logoDataUrl", std::move(logo)},
              {"mirrorActiveUrl", ""},
              {"mirrorPreferredUrl", preferred},
              {"newsFeedData", std::move(news)},
              {"newsFeedUrl", feeds.news},
              {"projectTitle", bundle.project_name},
              {"serverPanel", inputs.featured_servers},
              {"showMirrorPicker", show_picker},
              {"updateMirrors", std::move(mirrors)},
              {"urls", urls},
              {"versionText", inputs.version_text}};
}

}  // namespace launcher
