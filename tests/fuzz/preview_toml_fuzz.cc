// The preview file named on the command line.
#include "core/bundle.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  (void)launcher::parse_preview_file(launcher::fuzz::as_text(data, size));
  return 0;
}
