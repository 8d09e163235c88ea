// JSON between the host and the page: the text of the boot and patch scripts
// (compact, members sorted by name, safe inside a script whatever the strings
// hold) and the reader for JSON that comes from outside (feeds, the
// featured-servers site), which refuses nesting the writer could not follow.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace launcher {

// Deeper JSON from outside is refused: writing it back for the page walks it
// recursively.
inline constexpr int kMaxOutsideJsonDepth = 256;
// JSON from outside with more values (objects, lists, members' values and
// list elements, each counted once) is refused: a parsed value takes up to
// about 80 bytes however short its text ("{}," is three), so this keeps one
// document's parsed form under about 16 MB. A feed of a thousand items in
// each of six languages holds about 50,000.
inline constexpr std::size_t kMaxOutsideJsonValues = 200'000;

// Compact JSON with members in ascending byte order of their names. Bytes
// that are not UTF-8 become U+FFFD; U+2028, U+2029 and "</" are escaped so
// that the text is one JavaScript literal even inside an HTML script.
[[nodiscard]] std::string script_json(const nlohmann::json& value);

// "window.LauncherUI.boot(" + JSON + ");"
[[nodiscard]] std::string boot_script(const nlohmann::json& boot);
// "window.LauncherUI.applyPatch(" + JSON + ");"
[[nodiscard]] std::string patch_script(const nlohmann::json& patch);
// One script that hands every patch to window.LauncherUI.applyPatch in turn;
// a patch that throws does not keep the later ones from the page.
[[nodiscard]] std::string patches_script(const std::vector<nlohmann::json>& patches);

// Parses one JSON value of any kind within the two limits above; the error
// is the parser's text, or names the limit.
[[nodiscard]] std::expected<nlohmann::json, std::string> parse_outside_json(std::string_view text);

}  // namespace launcher
