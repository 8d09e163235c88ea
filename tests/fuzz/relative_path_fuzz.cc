// Manifest paths: whatever the rules accept stays inside the game folder.
#include <filesystem>
#include <string>

#include "fuzz_input.h"
#include "patch/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using launcher::fuzz::require;
  const std::string_view text = launcher::fuzz::as_text(data, size);
  const auto normal = launcher::validate_relative_path(text);
  // Joining onto a fixed absolute base makes any escape from it show up as a leading "..".
  const std::filesystem::path base = "/game folder";
  const auto joined = launcher::join_manifest_path(base, text);
  // Validation and joining must accept and refuse the same texts, and a refusal must carry the
  // rule's own error.
  require(normal.has_value() == joined.has_value(), "validation and joining agree");
  if (!normal) {
    require(normal.error() == joined.error(), "joining passes the rule's error on");
    return 0;
  }
  require(!normal->empty(), "an accepted path names something");
  require(normal->find('\\') == std::string::npos, "no backslash survives");
  require(!launcher::begins_with_drive(*normal), "no drive at the start");
  // The loop walks segments split on '/'. For the last one find gives npos, so the substr runs to
  // the end. An empty segment would mean a leading, trailing or doubled slash.
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = normal->find('/', start);
    const std::string_view segment = std::string_view(*normal).substr(start, end - start);
    require(!segment.empty() && segment != "." && segment != "..", "every segment is a name");
    require(!launcher::begins_with_drive(segment), "no segment names a drive");
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // lexically_relative yields an empty path when no relative form exists, and a path outside the
  // base starts with "..".
  const auto relative = joined->lexically_relative(base);
  require(!relative.empty() && *relative.begin() != "..", "the joined path lies under the game folder");
  return 0;
}
