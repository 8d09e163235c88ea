// "launcher_settings.toml": whatever reads must survive being written and read
// again unchanged, or a save would lose the player's settings.
#include "core/settings.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using launcher::fuzz::require;
  const auto settings = launcher::parse_launcher_settings(launcher::fuzz::as_text(data, size));
  if (!settings) return 0;
  const auto again = launcher::parse_launcher_settings(launcher::serialize_launcher_settings(*settings));
  require(again.has_value(), "written settings read back");
  require(*again == *settings, "written settings read back unchanged");
  const auto normal = launcher::normalize_settings(*settings);
  require(launcher::normalize_settings(normal) == normal, "normalised settings stay as they are");
  return 0;
}
