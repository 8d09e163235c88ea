/*
 * Carries out DNS-over-HTTPS lookups. resolve_host_via_doh sends a JSON query to one endpoint,
 * read_doh_answer parses the body, and doh_answer_addresses keeps the usable IPv4 records.
 * resolve_with_system is the fallback for an answer that holds no usable record.
 * DohResolver::client_resolver wraps a resolver as the HTTP client's resolver callback, reducing
 * its addresses to plain IP strings.
 */
#include "update/doh_resolver.h"

#include <chrono>

#include <fmt/format.h>

#include "platform/name_lookup.h"

#ifndef LAUNCHER_DOH_FIRST
// Defaults used when the build defines no endpoint. Each one is addressed by an IP literal, so
// reaching it needs no name resolution.
#define LAUNCHER_DOH_FIRST "https://1.1.1.1/dns-query"
#endif
#ifndef LAUNCHER_DOH_SECOND
#define LAUNCHER_DOH_SECOND "https://8.8.8.8/resolve"
#endif

namespace launcher {
namespace {

// Each query is bounded to 3 s in total.
constexpr std::chrono::milliseconds kQueryTimeout{3000};

}  // namespace

std::string_view doh_first_endpoint() { return LAUNCHER_DOH_FIRST; }
std::string_view doh_second_endpoint() { return LAUNCHER_DOH_SECOND; }

std::vector<ResolvedAddress> doh_answer_addresses(const nlohmann::json& answer) {
  std::vector<ResolvedAddress> addresses;
  if (!answer.is_object()) return addresses;
  const auto records = answer.find("Answer");
  if (records == answer.end() || !records->is_array()) return addresses;
  for (const nlohmann::json& record : *records) {
    // Checked before each record, so no more than kMaxDohAddresses are kept even from a long
    // answer.
    if (addresses.size() == kMaxDohAddresses) break;
    if (!record.is_object()) continue;
    const auto type = record.find("type");
    const auto data = record.find("data");
    // Only the unsigned integer type 1 (an A record) passes; a type given as text, or any other
    // record kind such as a CNAME, is skipped.
    if (type == record.end() || !type->is_number_unsigned() || type->get<uint64_t>() != 1) continue;
    if (data == record.end() || !data->is_string()) continue;
    const auto& text = data->get_ref<const std::string&>();
    // Data that is not an IPv4 literal is skipped; port 0 leaves the port to the requesting
    // client.
    if (platform::is_ipv4_literal(text)) addresses.push_back({text, 0});
  }
  return addresses;
}

ResolveResult read_doh_answer(std::string_view body) {
  nlohmann::json answer;
  try {
    answer = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& error) {
    // Only a parse failure is an error; valid JSON of any shape gives a possibly empty list.
    return std::unexpected(fmt::format("error decoding response body: {}", error.what()));
  }
  return doh_answer_addresses(answer);
}

ResolveResult resolve_with_system(std::string_view host) {
  std::string name(host);
  // Strips the brackets from an IPv6 form such as "[::1]", giving "::1"; the size test leaves "[]"
  // as it is.
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  // An IP literal is returned as it is, with no lookup.
  if (platform::is_ipv4_literal(name) || platform::is_ipv6_literal(name)) return std::vector<ResolvedAddress>{{name, 0}};
  auto found = platform::system_lookup(name);
  if (!found) return std::unexpected(fmt::format("failed to lookup address information: {}", found.error()));
  std::vector<ResolvedAddress> addresses;
  for (std::string& ip : *found) addresses.push_back({std::move(ip), 0});
  return addresses;
}

ResolveResult resolve_host_via_doh(std::string_view endpoint, const net::HttpClient& client, std::string_view host) {
  const std::string query = fmt::format("{}?name={}&type=A", endpoint, host);
  // The client refuses a body over 64 KiB while it arrives, which fails the lookup.
  auto response = client.get(query, {{"Accept", "application/dns-json"}}, {.max_body_bytes = kMaxDohAnswerBytes});
  if (!response) return std::unexpected(std::move(response.error()));
  auto addresses = read_doh_answer(response->body);
  // An error or a non-empty list is returned as it is; an answer with no usable A record, for
  // example one with only a CNAME, falls back to the system resolver.
  if (!addresses || !addresses->empty()) return addresses;
  return resolve_with_system(host);
}

net::HttpClient make_doh_query_client(const std::string& extra_ca_file) {
  net::HttpClientSettings settings;
  settings.total_timeout = kQueryTimeout;
  settings.extra_ca_file = extra_ca_file;
  auto client = net::HttpClient::create(std::move(settings));
  // When the client cannot be built, a default client takes its place, so the resolver can still
  // be constructed.
  return client ? std::move(*client) : net::HttpClient();
}

net::Resolver DohResolver::client_resolver() const {
  // shared_from_this needs this resolver to be owned by a shared_ptr; the captured pointer keeps
  // it alive for as long as the callback exists.
  return [self = shared_from_this()](const std::string& host) -> std::expected<std::vector<std::string>, std::string> {
    auto addresses = self->resolve(host);
    if (!addresses) return std::unexpected(std::move(addresses.error()));
    std::vector<std::string> ips;
    ips.reserve(addresses->size());
    // Ports are dropped, since the HTTP client takes bare IP strings.
    for (auto& address : *addresses) ips.push_back(std::move(address.ip));
    return ips;
  };
}

}  // namespace launcher
