// "updater/version.json" from an update source. A descriptor the reader
// accepts must read back the same after the publishing tool writes it, and
// its version text goes through the version comparison.
#include "fuzz_input.h"
#include "update/launcher_update_check.h"
#include "updater_descriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using launcher::fuzz::require;
  const auto info = launcher::parse_updater_version_info(launcher::fuzz::as_text(data, size));
  if (!info) return 0;
  require(!launcher::is_newer_version(info->version, info->version), "a version is not newer than itself");
  const launcher::publish::UpdaterRelease release{
      .version = info->version, .executable = {}, .url = info->url, .changelog = info->changelog,
      .source_base_url = info->source_base_url};
  const auto again =
      launcher::parse_updater_version_info(launcher::publish::updater_descriptor_text(release, info->sha256));
  require(again.has_value(), "a written descriptor reads back");
  require(*again == *info, "a written descriptor reads back unchanged");
  return 0;
}
