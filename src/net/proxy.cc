#include "net/proxy.h"

#include <array>
#include <memory>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/text.h"

namespace launcher::net {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlString {
  char* text = nullptr;
  CurlString() = default;
  CurlString(const CurlString&) = delete;
  CurlString& operator=(const CurlString&) = delete;
  ~CurlString() { curl_free(text); }
  [[nodiscard]] std::string value() const { return text ? std::string(text) : std::string(); }
};

std::string url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  CurlString out;
  if (curl_url_get(url, part, &out.text, flags) != CURLUE_OK) return {};
  return out.value();
}

constexpr std::array<std::pair<std::string_view, ProxyKind>, 6> kKinds{{
    {"http", ProxyKind::Http},
    {"https", ProxyKind::Https},
    {"socks4", ProxyKind::Socks4},
    {"socks4a", ProxyKind::Socks4a},
    {"socks5", ProxyKind::Socks5},
    {"socks5h", ProxyKind::Socks5h},
}};

}  // namespace

std::string_view proxy_scheme(ProxyKind kind) {
  for (const auto& [scheme, known] : kKinds) {
    if (known == kind) return scheme;
  }
  return "http";
}

std::string ProxyAddress::url() const { return fmt::format("{}://{}:{}", proxy_scheme(kind), host, port); }

std::expected<std::optional<ProxyAddress>, std::string> parse_proxy(std::string_view text) {
  const std::string trimmed(trim_unicode_whitespace(text));
  if (trimmed.empty()) return std::optional<ProxyAddress>();

  UrlPtr url(curl_url());
  if (!url) return std::unexpected(std::string("invalid proxy address: out of memory"));
  CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, trimmed.c_str(), CURLU_NON_SUPPORT_SCHEME);
  // Only a text without a scheme is read again: "http://" plus a broken
  // address would otherwise turn into a proxy host named "http".
  if (code != CURLUE_OK && trimmed.find("://") == std::string::npos) {
    const std::string with_scheme = "http://" + trimmed;
    code = curl_url_set(url.get(), CURLUPART_URL, with_scheme.c_str(), CURLU_NON_SUPPORT_SCHEME);
  }
  if (code != CURLUE_OK) return std::unexpected(fmt::format("invalid proxy address: {}", curl_url_strerror(code)));

  const std::string scheme = url_part(url.get(), CURLUPART_SCHEME);
  ProxyAddress proxy;
  bool known = false;
  for (const auto& [name, kind] : kKinds) {
    if (name == scheme) {
      proxy.kind = kind;
      known = true;
    }
  }
  if (!known) return std::unexpected(fmt::format("invalid proxy address: unsupported proxy scheme \"{}\"", scheme));

  proxy.host = url_part(url.get(), CURLUPART_HOST);
  if (proxy.host.empty()) return std::unexpected(std::string("invalid proxy address: no host"));
  const std::string port = url_part(url.get(), CURLUPART_PORT);
  // curl_url has checked that an explicit port is a number from 0 to 65535.
  const uint16_t usual_port = proxy.kind == ProxyKind::Http ? 80 : proxy.kind == ProxyKind::Https ? 443 : 1080;
  proxy.port = port.empty() ? usual_port : static_cast<uint16_t>(std::stoul(port));
  if (proxy.port == 0) return std::unexpected(std::string("invalid proxy address: port 0"));
  proxy.username = url_part(url.get(), CURLUPART_USER, CURLU_URLDECODE);
  proxy.password = url_part(url.get(), CURLUPART_PASSWORD, CURLU_URLDECODE);
  return std::optional<ProxyAddress>(std::move(proxy));
}

}  // namespace launcher::net
