// The deployment bundle text.
#include "core/bundle.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const auto bundle = launcher::parse_launcher_bundle(launcher::fuzz::as_text(data, size));
  // Any bundle that reads must equal its clone; text the reader refuses is dropped.
  if (bundle) launcher::fuzz::require(launcher::clone_launcher_bundle(*bundle) == *bundle, "a clone equals its bundle");
  return 0;
}
