// "config.toml" as a player may leave it.
#include "core/config.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  (void)launcher::parse_config_text(launcher::fuzz::as_text(data, size));
  return 0;
}
