// Pieces for strict JSON record readers built on nlohmann's SAX interface,
// with the error wording of serde_json ("missing field `x` at line 1 column
// 9"): an input iterator that tells how far the lexer has read, the position
// text, the short form of a syntax error and the names of scalar values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace launcher::json_reader {

// Walks the text for nlohmann's lexer and notes the furthest byte it read,
// so that errors found between tokens can name their line and column.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* at, const char** furthest) : at_(at), furthest_(furthest) {}

  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    if (furthest_ != nullptr) *furthest_ = at_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_ = nullptr;
  const char** furthest_ = nullptr;
};

// Bytes of `text` the lexer has consumed when it stands at `furthest`. A
// number is only known to end once the byte after it is read; with `number`
// that byte is not counted.
[[nodiscard]] std::size_t consumed(std::string_view text, const char* furthest, bool number);

// "{message} at line {} column {}" for the place after `consumed` bytes.
[[nodiscard]] std::string at_position(std::string_view text, std::size_t consumed, std::string_view message);

// nlohmann's parse error without its "[json.exception...] parse error at
// line 1, column 5: " lead-in; broken UTF-8 it quotes is replaced.
[[nodiscard]] std::string syntax_error_text(const nlohmann::detail::exception& error);

using Scalar = std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string>;

// "null", "boolean `true`", "integer `5`", "floating point `1.0`", "string \"x\"".
[[nodiscard]] std::string describe(const Scalar& value);

// Invalid UTF-8 sequences replaced by U+FFFD, one per offending byte.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

}  // namespace launcher::json_reader
