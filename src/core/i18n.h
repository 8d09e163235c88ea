// The built-in translation table (frontend/shared/lang.json) shared by the
// page and the host, and the language-code helpers.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace launcher {

using TrArgs = std::vector<std::pair<std::string, std::string>>;

// The parsed table, built on first use and read-only afterwards. Throws
// std::logic_error (a panic inside a task) when the built-in text is not JSON.
const nlohmann::json& init_lang_table();
// The language's text for `key`, else English, else the key; "{name}" replaced.
[[nodiscard]] std::string tr(std::string_view language, std::string_view key, const TrArgs& args = {});
// One of "ru", "uk", "el", "es", "pt", "en".
[[nodiscard]] std::string normalize_lang(std::string_view text);
[[nodiscard]] std::string parse_ui_language(std::string_view text);

// The keys the host translates and the keys the page translates.
[[nodiscard]] std::span<const std::string_view> host_lang_keys();
[[nodiscard]] std::span<const std::string_view> page_lang_keys();

namespace detail {
// Parses a table text; throws std::logic_error with the parser's error.
[[nodiscard]] nlohmann::json parse_lang_table(std::string_view text);
// `tr` over a given table; throws std::logic_error when its root is not an object.
[[nodiscard]] std::string translate(const nlohmann::json& table, std::string_view language,
                                    std::string_view key, const TrArgs& args);
// Each "{name}" of `text` replaced by its value, argument by argument.
[[nodiscard]] std::string replace_placeholders(std::string text, const TrArgs& args);
// The host and page keys that the table's "en" object does not hold as texts.
[[nodiscard]] std::vector<std::string> keys_missing_in_english(const nlohmann::json& table);
}  // namespace detail

}  // namespace launcher
