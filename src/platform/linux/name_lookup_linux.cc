/*
 * Tells IPv4 and IPv6 literals apart from names and resolves a host name to its numeric addresses
 * through getaddrinfo. system_lookup returns each distinct address as text, in the resolver's
 * order, or the resolver's message when the lookup fails.
 */
#include "platform/name_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>

namespace launcher::platform {
namespace {

struct AddrInfoFree {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

}  // namespace

bool is_ipv4_literal(std::string_view text) {
  in_addr address{};
  return text.size() <= 15 && text.find('\0') == std::string_view::npos && ::inet_pton(AF_INET, std::string(text).c_str(), &address) == 1;
}

bool is_ipv6_literal(std::string_view text) {
  in6_addr address{};
  return text.find('\0') == std::string_view::npos && ::inet_pton(AF_INET6, std::string(text).c_str(), &address) == 1;
}

std::expected<std::vector<std::string>, std::string> system_lookup(std::string_view host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking only for stream sockets cuts down the repeats of one address that getaddrinfo would
  // list once per socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(std::string(host).c_str(), nullptr, &hints, &found);
  if (status != 0) return std::unexpected(std::string(::gai_strerror(status)));
  const std::unique_ptr<addrinfo, AddrInfoFree> owned(found);
  std::vector<std::string> addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    if (entry->ai_family == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
    if (entry->ai_family == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr;
    if (raw == nullptr || ::inet_ntop(entry->ai_family, raw, text, sizeof text) == nullptr) continue;
    // A repeated address is kept once, at its first place.
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) addresses.emplace_back(text);
  }
  if (addresses.empty()) return std::unexpected("no address for " + std::string(host));
  return addresses;
}

}  // namespace launcher::platform
