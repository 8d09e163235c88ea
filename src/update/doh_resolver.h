// Name resolution over DNS-over-HTTPS (the JSON interface of a public
// resolver addressed by its IP literal), plugged into the source probes'
// HTTP clients so that a source can still be reached when the system's own
// name resolution is broken or tampered with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/http_client.h"

namespace launcher {

// An answer of a few addresses is well under a kilobyte; a longer body is
// refused while it arrives.
inline constexpr std::uint64_t kMaxDohAnswerBytes = std::uint64_t{64} << 10;
// Only the first addresses of an answer are used: a client that is handed
// thousands would try them one after another past any deadline.
inline constexpr std::size_t kMaxDohAddresses = 4;

// The two public resolvers (build settings LAUNCHER_DOH_FIRST and
// LAUNCHER_DOH_SECOND).
[[nodiscard]] std::string_view doh_first_endpoint();
[[nodiscard]] std::string_view doh_second_endpoint();

// An address to connect to; the requesting client puts its own port in
// place of port 0.
struct ResolvedAddress {
  std::string ip;
  uint16_t port = 0;
  bool operator==(const ResolvedAddress&) const = default;
};

using ResolveResult = std::expected<std::vector<ResolvedAddress>, std::string>;

// The first kMaxDohAddresses usable A records of a resolver's answer, in
// answer order: elements of "Answer" whose "type" is the integer 1 and whose
// "data" is a dotted IPv4 text of at most 15 characters.
[[nodiscard]] std::vector<ResolvedAddress> doh_answer_addresses(const nlohmann::json& answer);

// A resolver's answer body, whatever its status: its usable A records (none
// when it holds none), or an error when the body is not JSON.
[[nodiscard]] ResolveResult read_doh_answer(std::string_view body);

// The system's resolution of "{host}:0": an IP literal at once, else the
// system resolver's IPv4 and IPv6 addresses.
[[nodiscard]] ResolveResult resolve_with_system(std::string_view host);

// One lookup: GET "{endpoint}?name={host}&type=A" with "Accept:
// application/dns-json" through `client`, then the A records of the JSON
// body (whatever the status), or the system's resolution when it holds
// none. A failed request, a body longer than kMaxDohAnswerBytes or one that
// is not JSON fails the lookup.
[[nodiscard]] ResolveResult resolve_host_via_doh(std::string_view endpoint, const net::HttpClient& client,
                                                 std::string_view host);

// The query client of a resolver: a total time-out of 3 seconds, the rest
// at the defaults (a default client when that cannot be built).
[[nodiscard]] net::HttpClient make_doh_query_client(const std::string& extra_ca_file = {});

// One public resolver: its endpoint and its own query client. Immutable;
// shared by the probe client that uses it and every lookup in flight.
class DohResolver : public std::enable_shared_from_this<DohResolver> {
 public:
  DohResolver(std::string endpoint, net::HttpClient client)
      : endpoint_(std::move(endpoint)), client_(std::move(client)) {}

  [[nodiscard]] ResolveResult resolve(std::string_view host) const {
    return resolve_host_via_doh(endpoint_, client_, host);
  }
  // The resolver in the form the HTTP client plugs in; it keeps this
  // resolver alive.
  [[nodiscard]] net::Resolver client_resolver() const;

  [[nodiscard]] const std::string& endpoint() const { return endpoint_; }

 private:
  std::string endpoint_;
  net::HttpClient client_;
};

}  // namespace launcher
