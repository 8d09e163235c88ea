#include "update/doh_resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#ifndef LAUNCHER_DOH_FIRST
#define LAUNCHER_DOH_FIRST "https://1.1.1.1/dns-query"
#endif
#ifndef LAUNCHER_DOH_SECOND
#define LAUNCHER_DOH_SECOND "https://8.8.8.8/resolve"
#endif

namespace launcher {
namespace {

constexpr std::chrono::milliseconds kQueryTimeout{3000};

bool is_ipv4_text(const std::string& text) {
  in_addr address{};
  return text.size() <= 15 && ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool is_ipv6_text(const std::string& text) {
  in6_addr address{};
  return ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

struct AddrInfoFree {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

}  // namespace

std::string_view doh_first_endpoint() { return LAUNCHER_DOH_FIRST; }
std::string_view doh_second_endpoint() { return LAUNCHER_DOH_SECOND; }

std::vector<ResolvedAddress> doh_answer_addresses(const nlohmann::json& answer) {
  std::vector<ResolvedAddress> addresses;
  if (!answer.is_object()) return addresses;
  const auto records = answer.find("Answer");
  if (records == answer.end() || !records->is_array()) return addresses;
  for (const nlohmann::json& record : *records) {
    if (!record.is_object()) continue;
    const auto type = record.find("type");
    const auto data = record.find("data");
    if (type == record.end() || !type->is_number_unsigned() || type->get<uint64_t>() != 1) continue;
    if (data == record.end() || !data->is_string()) continue;
    const auto& text = data->get_ref<const std::string&>();
    if (is_ipv4_text(text)) addresses.push_back({text, 0});
  }
  return addresses;
}

ResolveResult resolve_with_system(std::string_view host) {
  std::string name(host);
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (is_ipv4_text(name) || is_ipv6_text(name)) return std::vector<ResolvedAddress>{{name, 0}};

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (status != 0) return std::unexpected(fmt::format("failed to lookup address information: {}", ::gai_strerror(status)));
  const std::unique_ptr<addrinfo, AddrInfoFree> owned(found);
  std::vector<ResolvedAddress> addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    if (entry->ai_family == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
    if (entry->ai_family == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr;
    if (raw == nullptr || ::inet_ntop(entry->ai_family, raw, text, sizeof text) == nullptr) continue;
    ResolvedAddress address{text, 0};
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) addresses.push_back(address);
  }
  if (addresses.empty()) return std::unexpected(fmt::format("failed to lookup address information: no address for {}", name));
  return addresses;
}

ResolveResult resolve_host_via_doh(std::string_view endpoint, const net::HttpClient& client, std::string_view host) {
  const std::string query = fmt::format("{}?name={}&type=A", endpoint, host);
  auto response = client.get(query, {{"Accept", "application/dns-json"}});
  if (!response) return std::unexpected(std::move(response.error()));
  nlohmann::json answer;
  try {
    answer = nlohmann::json::parse(response->body);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(fmt::format("error decoding response body: {}", error.what()));
  }
  std::vector<ResolvedAddress> addresses = doh_answer_addresses(answer);
  if (!addresses.empty()) return addresses;
  return resolve_with_system(host);
}

net::HttpClient make_doh_query_client(const std::string& extra_ca_file) {
  net::HttpClientSettings settings;
  settings.total_timeout = kQueryTimeout;
  settings.extra_ca_file = extra_ca_file;
  auto client = net::HttpClient::create(std::move(settings));
  return client ? std::move(*client) : net::HttpClient();
}

net::Resolver DohResolver::client_resolver() const {
  return [self = shared_from_this()](const std::string& host) -> std::expected<std::vector<std::string>, std::string> {
    auto addresses = self->resolve(host);
    if (!addresses) return std::unexpected(std::move(addresses.error()));
    std::vector<std::string> ips;
    ips.reserve(addresses->size());
    for (auto& address : *addresses) ips.push_back(std::move(address.ip));
    return ips;
  };
}

}  // namespace launcher
