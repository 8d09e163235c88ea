/*
 * Parses a launcher TOML document, turns any fault into a caret-marked error text, and reads typed
 * scalars out of parsed nodes. parse_document first runs find_text_fault and only then the TOML
 * library; faults from either side become an Error whose region format_error renders against the
 * original text. The scalar readers share invalid_type and describe_unexpected for type
 * mismatches, and add their own range messages. members_in_text_order gives read_record the order
 * in which it visits a table's keys.
 */
#include "core/toml_record.h"

#include "core/text.h"
#include "core/toml_prescan.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace launcher::toml_record {
namespace {

// The `n`-th line (1-based) of `text`, without its line break.
std::string_view nth_line(std::string_view text, std::size_t n) {
  // Returns an empty view when the text has fewer than `n` lines.
  std::size_t start = 0;
  for (std::size_t line = 1; line < n; ++line) {
    const auto end = text.find('\n', start);
    if (end == std::string_view::npos) return {};
    start = end + 1;
  }
  // On the last line find gives npos, and substr clamps the oversized count to the rest of the
  // text.
  auto line = text.substr(start, text.find('\n', start) - start);
  // Drops the carriage return of a CRLF line ending so it is neither shown nor counted.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool starts_character(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

// Characters (code points) in a UTF-8 text.
std::size_t char_count(std::string_view text) {
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so the two-byte 'я' counts
  // as one.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), starts_character));
}

// `count` characters of `text` from character `first` on.
std::string_view char_slice(std::string_view text, std::size_t first, std::size_t count) {
  // Finds the byte index where character number `first` starts; if the text runs out first, begin
  // is text.size().
  std::size_t begin = 0;
  for (std::size_t seen = 0; begin < text.size(); ++begin) {
    if (starts_character(text[begin]) && seen++ == first) break;
  }
  std::size_t end = begin;
  // Counting restarts at begin, which is character 0, so the loop stops at character number
  // `count`. For "aяb" with first 1 and count 1: begin is 1, end stops at the 'b' at byte 3,
  // giving "я".
  for (std::size_t seen = 0; end < text.size(); ++end) {
    if (starts_character(text[end]) && seen++ == count) break;
  }
  return text.substr(begin, end - begin);
}

// Lines longer than this are shown as an excerpt around the fault.
constexpr std::size_t kExcerptChars = 120;

// A floating-point value as the Rust reader prints it: always with a point.
std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::string text = fmt::format("{}", value);  // shortest form, maybe with an exponent
  if (const auto e = text.find('e'); e != std::string::npos) {
    // Spell the shortest digits out in plain positional form.
    const int exponent = std::stoi(text.substr(e + 1));
    std::string mantissa = text.substr(0, e);
    const bool negative = mantissa.starts_with('-');
    if (negative) mantissa.erase(0, 1);
    const auto dot = mantissa.find('.');
    // Digits before the point after applying the exponent. For "1.5e-07": one digit before the dot
    // plus -7 gives -6, so the text becomes "0." followed by six zeros and "15".
    const int integer_digits = static_cast<int>(dot == std::string::npos ? mantissa.size() : dot) + exponent;
    std::erase(mantissa, '.');
    const int digit_count = static_cast<int>(mantissa.size());
    if (integer_digits <= 0) {
      text = fmt::format("0.{:0>{}}{}", "", -integer_digits, mantissa);
    } else if (integer_digits >= digit_count) {
      // For "1e+20": 21 integer digits but only one digit, so "1" is followed by 20 zeros; the
      // ".0" is added below.
      text = fmt::format("{}{:0>{}}", mantissa, "", integer_digits - digit_count);
    } else {
      const auto split = static_cast<std::size_t>(integer_digits);
      text = fmt::format("{}.{}", std::string_view(mantissa).substr(0, split), std::string_view(mantissa).substr(split));
    }
    if (negative) text = fmt::format("-{}", text);
  }
  // Whole values print without a point, so 3 becomes "3.0".
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

Result<int64_t> read_integer(const toml::node& node, std::string_view expected) {
  if (const auto* integer = node.as_integer()) return integer->get();
  return std::unexpected(invalid_type(node, expected));
}

}  // namespace

std::expected<toml::table, std::string> parse_document(std::string_view text) {
  // The prescan runs first, so the library never sees text that would overflow its recursion. The
  // region spans one character, which gives a single caret.
  if (auto fault = find_text_fault(text)) {
    toml::source_region where;
    where.begin = {static_cast<toml::source_index>(fault->line), static_cast<toml::source_index>(fault->column)};
    where.end = {where.begin.line, static_cast<toml::source_index>(where.begin.column + 1)};
    return std::unexpected(format_error(text, Error{std::move(fault->message), where}));
  }
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& error) {
    return std::unexpected(format_error(text, Error{std::string(error.description()), error.source()}));
  }
}

std::string format_error(std::string_view text, const Error& error) {
  const auto& begin = error.where.begin;
  if (begin.line == 0) return error.message;
  const std::string_view content = nth_line(text, begin.line);
  const std::size_t column = begin.column == 0 ? 1 : begin.column;
  const std::size_t line_length = char_count(content);
  std::size_t highlight = line_length;
  if (error.where.end.line == begin.line && error.where.end.column > column)
    highlight = error.where.end.column - column;
  // The highlight runs to the end column when the region ends on the same line, and otherwise to
  // the end of the line. It is then clipped to what is left of the line and kept at one caret or
  // more: with 10 characters, column 8 and an end on a later line, 10 becomes 3.
  highlight = std::min(highlight, line_length >= column ? line_length - column + 1 : 0);
  highlight = std::max<std::size_t>(highlight, 1);

  std::string shown(content);
  std::size_t caret = column;
  if (line_length > kExcerptChars) {
    constexpr std::size_t kBefore = kExcerptChars / 2;
    // The window starts 60 characters before the fault, but no later than 120 before the line's
    // end. For a line of 300 characters with the fault at column 200, first is 139 and last is
    // 259.
    const std::size_t first = std::min(column - 1 > kBefore ? column - 1 - kBefore : 0, line_length - kExcerptChars);
    const std::size_t last = first + kExcerptChars;
    shown = fmt::format("{}{}{}", first > 0 ? "…" : "", char_slice(content, first, kExcerptChars),
                        last < line_length ? "…" : "");
    // The leading ellipsis takes one column, so in that example the caret lands at 62. The
    // highlight is capped at 60, the characters left in the window.
    caret = column - first + (first > 0 ? 1 : 0);
    highlight = std::max<std::size_t>(std::min(highlight, last > column - 1 ? last - (column - 1) : 1), 1);
  }

  // One space wider than the line number, so the bars line up with the "L | " prefix.
  const std::string gutter(fmt::formatted_size("{}", begin.line) + 1, ' ');
  return fmt::format("TOML parse error at line {}, column {}\n{}|\n{} | {}\n{}|{}{}\n{}", begin.line, column, gutter,
                     begin.line, shown, gutter, std::string(caret, ' '), std::string(highlight, '^'), error.message);
}

std::string describe_unexpected(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return fmt::format("string {}", debug_quote(node.as_string()->get()));
    case toml::node_type::integer: return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", float_text(node.as_floating_point()->get()));
    case toml::node_type::boolean: return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::array: return "sequence";
    // Every other node type falls here.
    default: return "map";  // tables, and dates and times, which are read as maps
  }
}

Error invalid_type(const toml::node& node, std::string_view expected) {
  return Error{fmt::format("invalid type: {}, expected {}", describe_unexpected(node), expected), node.source()};
}

std::string quote_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += fmt::format("\\u{:04X}", byte);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

Result<std::string> read_string(const toml::node& node) {
  if (const auto* text = node.as_string()) return text->get();
  return std::unexpected(invalid_type(node, "a string"));
}

Result<bool> read_bool(const toml::node& node) {
  if (const auto* flag = node.as_boolean()) return flag->get();
  return std::unexpected(invalid_type(node, "a boolean"));
}

Result<uint64_t> read_u64(const toml::node& node) {
  auto value = read_integer(node, "u64");
  if (!value) return std::unexpected(std::move(value.error()));
  // Only negatives need refusing, because every non-negative int64 fits in a u64.
  if (*value < 0)
    return std::unexpected(Error{fmt::format("invalid value: integer `{}`, expected u64", *value), node.source()});
  return static_cast<uint64_t>(*value);
}

Result<uint32_t> read_u32(const toml::node& node) {
  auto value = read_integer(node, "u32");
  if (!value) return std::unexpected(std::move(value.error()));
  // Values outside 0..4294967295 are refused with the integer spelled out.
  if (*value < 0 || *value > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(Error{fmt::format("invalid value: integer `{}`, expected u32", *value), node.source()});
  }
  return static_cast<uint32_t>(*value);
}

Result<int32_t> read_i32(const toml::node& node) {
  auto value = read_integer(node, "i32");
  if (!value) return std::unexpected(std::move(value.error()));
  if (*value < std::numeric_limits<int32_t>::min() || *value > std::numeric_limits<int32_t>::max()) {
    return std::unexpected(Error{fmt::format("invalid value: integer `{}`, expected i32", *value), node.source()});
  }
  return static_cast<int32_t>(*value);
}

Result<std::vector<std::string>> read_string_list(const toml::node& node) {
  return read_list<std::string>(node, read_string);
}

namespace detail {

std::vector<std::pair<std::string_view, const toml::node*>> members_in_text_order(const toml::table& table) {
  std::vector<std::pair<std::string_view, const toml::node*>> members;
  for (const auto& [key, node] : table) members.emplace_back(key.str(), &node);
  // Sorts by the line and then the column where each value begins. read_record stops at the first
  // failing field, so this order decides which error is reported when several fields are wrong.
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.second->source().begin;
    const auto& pb = b.second->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  return members;
}

std::string record_length_expectation(std::string_view name, std::size_t field_count) {
  // Gives "element" for a count of 1 and "elements" otherwise, as in "struct ServerConfig with 2
  // elements".
  return fmt::format("struct {} with {} element{}", name, field_count, field_count == 1 ? "" : "s");
}

std::string sequence_length_expectation(std::size_t count) {
  return fmt::format("{} element{} in sequence", count, count == 1 ? "" : "s");
}

}  // namespace detail
}  // namespace launcher::toml_record
