// "feed_seen.json": any text gives two seen maps whose values are all 1.
#include "core/feed_seen.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using launcher::fuzz::require;
  // The reader returns the state itself, so any input, even one that is not JSON, must give an
  // object with exactly the news and changelog maps.
  const auto state = launcher::parse_feed_seen_text(launcher::fuzz::as_text(data, size));
  require(state.is_object() && state.size() == 2, "two maps");
  for (const char* half : {"news", "changelog"}) {
    require(state.contains(half) && state[half].is_object(), "each map is an object");
    for (const auto& [key, value] : state[half].items()) require(value == 1, "every seen mark is 1");
  }
  (void)launcher::feed_seen_file_text(state);
  return 0;
}
