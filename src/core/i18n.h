// The built-in translation table (frontend/shared/lang.json) shared by the
// page and the host, and the language-code helpers.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace launcher {

using TrArgs = std::vector<std::pair<std::string, std::string>>;

// The parsed table, built on first use and read-only afterwards.
const nlohmann::json& init_lang_table();
// The language's text for `key`, else English, else the key; "{name}" replaced.
[[nodiscard]] std::string tr(std::string_view language, std::string_view key, const TrArgs& args = {});
// One of "ru", "uk", "el", "es", "pt", "en".
[[nodiscard]] std::string normalize_lang(std::string_view text);
[[nodiscard]] std::string parse_ui_language(std::string_view text);

}  // namespace launcher
