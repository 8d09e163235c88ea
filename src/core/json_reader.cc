/*
 * Implements the position helpers, the value names and the parse driver of RecordReader. parse()
 * hands nlohmann's lexer a pair of CountingIterators, and only the first one updates furthest_ as
 * the lexer reads. Syntax errors come to parse_error with nlohmann's own byte position, while a
 * derived reader's fail() uses furthest_ through consumed(). Either way at_position words the
 * error as "message at line L column C" and keeps it in error_, which parse() returns.
 */
#include "core/json_reader.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/file_io.h"
#include "core/text.h"

namespace launcher::json_reader {

// Example: with text `[12]` and furthest just past `]`, count 4 becomes 3, the end of `12`. When
// the input ended right on a digit, nothing is dropped.
std::size_t consumed(std::string_view text, const char* furthest, bool number) {
  auto count = static_cast<std::size_t>(furthest - text.data());
  if (number && count > 0 && count <= text.size() &&
      std::string_view("0123456789+-.eE").find(text[count - 1]) == std::string_view::npos) {
    --count;
  }
  return count;
}

std::string at_position(std::string_view text, std::size_t consumed_bytes, std::string_view message) {
  consumed_bytes = std::min(consumed_bytes, text.size());
  const std::string_view before = text.substr(0, consumed_bytes);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  // npos here means the place is still on the first line, so the column is every consumed byte.
  const std::size_t line_start = before.rfind('\n');
  const std::size_t column = line_start == std::string_view::npos ? consumed_bytes : consumed_bytes - line_start - 1;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string syntax_error_text(const nlohmann::detail::exception& error) {
  std::string_view what = error.what();
  const std::size_t column_at = what.find("column ");
  // Without a "column " part the whole message is kept.
  const std::size_t colon = column_at == std::string_view::npos ? what.npos : what.find(": ", column_at);
  if (colon != std::string_view::npos) what.remove_prefix(colon + 2);
  // The message can quote input bytes, which may not be valid UTF-8.
  return utf8_lossy(what);
}

namespace {

std::string format_float(double value) {
  std::string text = fmt::format("{}", value);
  // fmt prints 1.0 as "1", so ".0" keeps it looking like a float. inf and nan are left as they
  // are.
  if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string describe(const Scalar& value) {
  struct Visitor {
    std::string operator()(std::nullptr_t) const { return "null"; }
    std::string operator()(bool v) const { return fmt::format("boolean `{}`", v); }
    std::string operator()(int64_t v) const { return fmt::format("integer `{}`", v); }
    std::string operator()(uint64_t v) const { return fmt::format("integer `{}`", v); }
    std::string operator()(double v) const { return fmt::format("floating point `{}`", format_float(v)); }
    std::string operator()(const std::string& v) const { return "string " + debug_quote(v); }
  };
  return std::visit(Visitor{}, value);
}

std::string utf8_lossy(std::string_view bytes) {
  // Valid text is copied as it is.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    // Continuation bytes (0x80 to 0xBF) get length 0 and are always replaced.
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    // Example: "\xE2\x82" at the end needs 3 bytes but only 2 remain, so it becomes two U+FFFD,
    // one per byte.
    if (length != 0 && i + length <= bytes.size() && is_valid_utf8(bytes.substr(i, length))) {
      out += bytes.substr(i, length);
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

bool RecordReader::parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) {
  // nlohmann's position is used here, not furthest_, because the lexer reports where it stopped.
  error_ = at_position(text_, position, syntax_error_text(error));
  return false;
}

std::expected<void, std::string> RecordReader::parse() {
  CountingIterator first(text_.data(), &furthest_);
  // The end iterator is never advanced, so it gets no furthest pointer.
  CountingIterator last(text_.data() + text_.size(), nullptr);
  const bool ok = nlohmann::json::sax_parse(first, last, this);
  if (ok && complete()) return {};
  // If no callback kept an error, the stop is reported as an early end at the text's end. This
  // also covers a successful parse whose record is not complete.
  if (error_.empty()) error_ = at_position(text_, text_.size(), "EOF while parsing a value");
  return std::unexpected(error_);
}

bool RecordReader::fail(std::string_view message, bool number) {
  error_ = at_position(text_, consumed(text_, furthest_, number), message);
  return false;
}

}  // namespace launcher::json_reader
