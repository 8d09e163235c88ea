// Reads the proxy text of the configuration: an address with a scheme and a
// host ("socks5h://host:1080", "http://user:secret@host:3128"), or a bare
// "host:port" taken as an HTTP proxy. An HTTPS proxy is spoken to over TLS,
// with its certificate verified like a server's.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace launcher::net {

enum class ProxyKind { Http, Https, Socks4, Socks4a, Socks5, Socks5h };

struct ProxyAddress {
  ProxyKind kind = ProxyKind::Http;
  // As written in the address; an IPv6 literal keeps its brackets.
  std::string host;
  // The address's port, or the usual one of the kind (80 for HTTP, 443 for
  // HTTPS, 1080 for SOCKS).
  uint16_t port = 0;
  // Percent-decoded credentials; empty when the address has none.
  std::string username;
  std::string password;

  // "socks5h://host:1080": the address without credentials, as handed to
  // libcurl and safe to log.
  [[nodiscard]] std::string url() const;
  bool operator==(const ProxyAddress&) const = default;
};

// The scheme of a kind ("http", "https", "socks4", "socks4a", "socks5", "socks5h").
[[nodiscard]] std::string_view proxy_scheme(ProxyKind kind);

// Trims Unicode white space, then reads the text as an address with a scheme
// and a host; a text without a scheme is read again with "http://" in front.
// Empty text gives no proxy. The error text never repeats the input, which
// may hold a password.
[[nodiscard]] std::expected<std::optional<ProxyAddress>, std::string> parse_proxy(std::string_view text);

}  // namespace launcher::net
