// A DNS-over-HTTPS resolver's answer body. Whatever it holds, the reader
// gives dotted IPv4 addresses with port 0 (or an error for a body that is
// not JSON), and an answer made of just those addresses reads back the same.
#include <nlohmann/json.hpp>

#include "fuzz_input.h"
#include "platform/name_lookup.h"
#include "update/doh_resolver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using launcher::fuzz::require;
  const auto addresses = launcher::read_doh_answer(launcher::fuzz::as_text(data, size));
  if (!addresses) return 0;
  nlohmann::json records = nlohmann::json::array();
  for (const auto& address : *addresses) {
    require(address.port == 0, "port 0");
    require(address.ip.size() <= 15 && launcher::platform::is_ipv4_literal(address.ip), "a dotted IPv4 address");
    records.push_back({{"name", "example.test."}, {"type", 1}, {"TTL", 60}, {"data", address.ip}});
  }
  const auto again = launcher::read_doh_answer(nlohmann::json{{"Status", 0}, {"Answer", records}}.dump());
  require(again.has_value() && *again == *addresses, "the addresses read back in their order");
  return 0;
}
