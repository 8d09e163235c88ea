// The system's name resolution and the IP address forms it accepts, for the
// resolvers the launcher plugs into its HTTP clients.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace launcher::platform {

// Dotted decimal: four numbers from 0 to 255, without leading zeros.
[[nodiscard]] bool is_ipv4_literal(std::string_view text);
// An IPv6 address in its text form, without brackets.
[[nodiscard]] bool is_ipv6_literal(std::string_view text);

// The addresses the system's resolver gives for `host` (IPv4 and IPv6, in
// the system's order, each once) as IP literals. Blocking.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> system_lookup(std::string_view host);

}  // namespace launcher::platform
