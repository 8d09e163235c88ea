// How deeply a TOML text nests its tables, arrays and dotted keys, measured by
// a light scan of the text before the TOML library parses it: the library
// recurses once per level, and a file of tens of thousands of levels would
// exhaust the stack.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace launcher::toml_record {

// No real launcher file comes near this: config.toml and the settings nest
// two levels, the bundle three.
inline constexpr std::size_t kMaxNestingDepth = 128;

// Where the text first goes deeper than the limit.
struct NestingFault {
  std::size_t line = 0;    // 1-based
  std::size_t column = 0;  // 1-based, in characters
};

// The first place where a table, an array or a key part of `text` lies more
// than `limit` levels below the root; none when the text stays within it.
// Each table header part, dotted-key part, array and array-of-tables element
// is one level. Text that is not valid TOML is scanned as well as it goes:
// the parser reports its faults.
[[nodiscard]] std::optional<NestingFault> find_excess_nesting(std::string_view text,
                                                              std::size_t limit = kMaxNestingDepth);

}  // namespace launcher::toml_record
