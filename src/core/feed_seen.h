// The seen state of news and changelog items ("feed_seen.json"): the filter
// that turns any JSON value into a seen map, the writer and the reader.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace launcher {

// The object's members whose values count as seen (true, a non-empty string,
// a non-zero integer), each with the value 1; anything else gives {}.
[[nodiscard]] nlohmann::json normalize_seen_map(const nlohmann::json& value);

// {"changelog": ..., "news": ...} from the members of `payload` (or {}), each
// passed through normalize_seen_map.
[[nodiscard]] nlohmann::json feed_seen_state_from(const nlohmann::json& payload);
// The file's text: two-space indentation, sorted names, no final line break.
[[nodiscard]] std::string feed_seen_file_text(const nlohmann::json& state);

// Writes the seen state that the page sent to "feed_seen.json". The payload
// is only read, never copied, so any depth of nesting is filtered out. A
// text larger than the reader takes (kMaxTextFileBytes) is refused with an
// error and the file keeps its earlier content.
[[nodiscard]] std::expected<void, std::string> save_feed_seen_state(const nlohmann::json& payload);

// The seen state in a file's text, read as a stream: nothing but the two maps
// is kept. Text that is not JSON, or nests deeper than a seen state ever
// could (64 levels), gives two empty maps.
[[nodiscard]] nlohmann::json parse_feed_seen_text(std::string_view text);
// The seen state from "feed_seen.json"; never fails (two empty maps at worst).
[[nodiscard]] nlohmann::json load_feed_seen_state();

}  // namespace launcher
