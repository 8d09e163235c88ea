// "file_state_cache.json": a cache the reader accepts must survive a save.
#include "fuzz_input.h"
#include "patch/file_state_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using launcher::fuzz::require;
  const auto cache = launcher::parse_file_state_cache(launcher::fuzz::as_text(data, size));
  // Refused inputs end the run here.
  if (!cache) return 0;
  // Writing can fail, so an accepted cache must first produce text, then read back equal to the
  // first reading.
  const auto text = launcher::serialize_file_state_cache(*cache);
  require(text.has_value(), "an accepted cache can be written");
  const auto again = launcher::parse_file_state_cache(*text);
  require(again.has_value(), "a written cache reads back");
  require(*again == *cache, "a written cache reads back unchanged");
  return 0;
}
