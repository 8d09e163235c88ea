// Small text helpers shared by the readers of settings, commands and page
// values: Unicode white-space trimming of UTF-8, ASCII-only lower-casing and
// the scheme test of addresses.
#pragma once

#include <string>
#include <string_view>

namespace launcher {

// True for the code points of the Unicode White_Space property.
[[nodiscard]] bool is_unicode_whitespace(char32_t code_point);
// `text` without Unicode white space at either end. Bytes that are not valid
// UTF-8 are never trimmed.
[[nodiscard]] std::string_view trim_unicode_whitespace(std::string_view text);
// `text` with A-Z lower-cased; every other byte (Cyrillic included) unchanged.
[[nodiscard]] std::string ascii_lowercase(std::string_view text);
// Whether `text` begins with `prefix`, A-Z and a-z taken as the same.
[[nodiscard]] bool starts_with_ignoring_case(std::string_view text, std::string_view prefix);
// Whether `text` begins with "http://" or "https://" in any case: a scheme
// is case-insensitive (RFC 3986, 3.1), so "HTTPS://host" is a web address.
[[nodiscard]] bool has_web_scheme(std::string_view text);
// `text` in double quotes with the escapes the readers' error messages show:
// \" \\ \n \r \t \0, other control bytes as \u{hex}.
[[nodiscard]] std::string debug_quote(std::string_view text);

}  // namespace launcher
