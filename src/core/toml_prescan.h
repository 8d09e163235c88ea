// A light scan of a TOML text before the TOML library parses it, for what
// the library cannot be trusted with: nesting of tens of thousands of levels
// (it recurses once per level and would exhaust the stack), and non-ASCII
// characters where the library looks them up in its table of white space,
// which sends most of U+00A1 to U+0499 (Cyrillic among them) to undefined
// behaviour. TOML itself allows non-ASCII characters only in strings and
// comments, so nothing valid is lost there. The library also reads a quote
// glued to an unquoted value as part of that value, and inside a basic
// string two shapes reach the same table; those are refused too (see
// TextFault).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace launcher::toml_record {

// No real launcher file comes near this: config.toml and the settings nest
// two levels, the bundle three.
inline constexpr std::size_t kMaxNestingDepth = 128;

// The first thing in the text that the library must not see.
struct TextFault {
  enum class Kind {
    // A table, an array or a key part lies more than the limit below the root.
    TooDeep,
    // A byte of 0x80 or above outside strings and comments (a quote glued
    // to an unquoted value starts no string).
    NonAscii,
    // A non-ASCII character after a backslash (and blanks) in a basic string:
    // never a valid escape.
    NonAsciiEscape,
    // A non-ASCII character as the first one that a line-ending backslash of
    // a multi-line basic string leads on to: valid TOML that the library
    // misreads.
    NonAsciiAfterLineContinuation,
  };
  Kind kind = Kind::TooDeep;
  std::size_t line = 0;    // 1-based
  std::size_t column = 0;  // 1-based, in characters
  // What is wrong, as the error text names it.
  std::string message;
};

// The first fault of `text`, none when the library may parse it. Each table
// header part, dotted-key part, array and array-of-tables element is one
// level of nesting. A UTF-8 byte order mark at the very start is allowed.
// Text that is not valid TOML is scanned as well as it goes: the parser
// reports its faults.
[[nodiscard]] std::optional<TextFault> find_text_fault(std::string_view text, std::size_t limit = kMaxNestingDepth);

}  // namespace launcher::toml_record
