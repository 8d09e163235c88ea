// Pieces for strict JSON record readers built on nlohmann's SAX interface,
// with the error wording of serde_json ("missing field `x` at line 1 column
// 9"): an input iterator that tells how far the lexer has read, the position
// text, the short form of a syntax error, the names of scalar values and the
// base of a reader that puts them together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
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

// The common part of a strict record reader over a text held in memory: runs
// nlohmann's SAX parse with the position tracked, words a syntax error and an
// early end as above, and hands every scalar to `scalar`. The derived reader
// handles objects, arrays and keys, and says when its record is complete.
class RecordReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit RecordReader(std::string_view text) : text_(text), furthest_(text.data()) {}

  bool null() final { return scalar(nullptr, false); }
  bool boolean(bool value) final { return scalar(value, false); }
  bool number_integer(number_integer_t value) final { return scalar(static_cast<int64_t>(value), true); }
  bool number_unsigned(number_unsigned_t value) final { return scalar(static_cast<uint64_t>(value), true); }
  bool number_float(number_float_t value, const string_t&) final { return scalar(static_cast<double>(value), true); }
  bool string(string_t& value) final { return scalar(std::move(value), false); }
  bool binary(binary_t&) final { return fail("invalid type: byte array"); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) final;

 protected:
  // Reads the whole text; the error text when it is not one complete record.
  [[nodiscard]] std::expected<void, std::string> parse();
  // A scalar value; `number` when it was a number (its end is one byte
  // behind the lexer). False stops the parse (after fail()).
  virtual bool scalar(Scalar value, bool number) = 0;
  // Whether the record has been read to its end.
  [[nodiscard]] virtual bool complete() const = 0;
  // Keeps `message` at the lexer's position as the error; always false.
  bool fail(std::string_view message, bool number = false);

 private:
  std::string_view text_;
  const char* furthest_;
  std::string error_;
};

}  // namespace launcher::json_reader
