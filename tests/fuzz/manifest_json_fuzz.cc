// "manifest.json" from an update source. A manifest the reader accepts must
// read back the same after the publishing tool writes it, and every path in
// it goes through the path rules as the fetch does.
#include "fuzz_input.h"
#include "manifest_writer.h"
#include "patch/manifest.h"
#include "patch/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using launcher::fuzz::require;
  const auto manifest = launcher::parse_manifest(launcher::fuzz::as_text(data, size));
  if (!manifest) return 0;
  for (const auto& entry : manifest->files) (void)launcher::validate_relative_path(entry.path);
  const auto again = launcher::parse_manifest(launcher::publish::manifest_json_text(*manifest));
  require(again.has_value(), "a written manifest reads back");
  require(*again == *manifest, "a written manifest reads back unchanged");
  return 0;
}
