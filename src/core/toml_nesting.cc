#include "core/toml_nesting.h"

#include <vector>

namespace launcher::toml_record {
namespace {

// Walks the text once, keeping only what the depth needs: the open arrays and
// inline tables, the depth of the current table header and of the value being
// read. Strings and comments are skipped whole, so brackets, dots and quotes
// inside them count for nothing.
class NestingScanner {
 public:
  NestingScanner(std::string_view text, std::size_t limit) : text_(text), limit_(limit) {}

  std::optional<NestingFault> run() {
    while (!at_end() && !fault_) {
      switch (state_) {
        case State::LineStart: line_start(); break;
        case State::Key: key(); break;
        case State::Value: value(); break;
      }
    }
    return fault_;
  }

 private:
  enum class State { LineStart, Key, Value };
  enum class Container { Array, InlineTable };
  struct Frame {
    Container kind;
    std::size_t depth;  // of the array or table itself
  };

  [[nodiscard]] bool at_end() const { return pos_ >= text_.size(); }
  [[nodiscard]] char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
  }
  void advance() {
    const char c = text_[pos_++];
    if (c == '\n') {
      ++line_;
      column_ = 1;
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      ++column_;  // continuation bytes belong to the character before
    }
  }
  // Marks the current place as too deep when `depth` passes the limit.
  bool exceeds(std::size_t depth) {
    if (depth <= limit_) return false;
    fault_ = NestingFault{line_, column_};
    return true;
  }

  void skip_blanks() {
    while (peek() == ' ' || peek() == '\t' || peek() == '\r') advance();
  }
  void skip_to_line_end() {
    while (!at_end() && peek() != '\n') advance();
  }
  // A basic or literal string, single- or multi-line, with its quotes. A
  // single-line string that is not closed ends at the line break.
  void skip_string() {
    const char quote = peek();
    const bool basic = quote == '"';
    if (peek(1) == quote && peek(2) == quote) {
      for (int i = 0; i < 3; ++i) advance();
      while (!at_end()) {
        if (basic && peek() == '\\') {
          advance();
          if (!at_end()) advance();
          continue;
        }
        if (peek() == quote && peek(1) == quote && peek(2) == quote) {
          for (int i = 0; i < 3; ++i) advance();
          // Up to two quotes right before the closing three belong to the text.
          for (int i = 0; i < 2 && peek() == quote; ++i) advance();
          return;
        }
        advance();
      }
      return;
    }
    advance();
    while (!at_end() && peek() != '\n') {
      if (basic && peek() == '\\') {
        advance();
        if (!at_end() && peek() != '\n') advance();
        continue;
      }
      if (peek() == quote) {
        advance();
        return;
      }
      advance();
    }
  }

  [[nodiscard]] static bool ends_bare_key(char c) {
    switch (c) {
      case ' ': case '\t': case '\r': case '\n': case '.': case '=': case ']': case '[': case '}': case '{':
      case ',': case '#': case '"': case '\'': case '\0':
        return true;
      default:
        return false;
    }
  }

  // A key of one or more dotted parts whose first part lies one level below
  // `base`; gives the depth of its last part. Stops at the first character
  // that is not part of the key.
  std::size_t dotted_key(std::size_t base) {
    std::size_t depth = base;
    while (true) {
      skip_blanks();
      if (exceeds(depth + 1)) return depth;
      ++depth;
      if (peek() == '"' || peek() == '\'') {
        skip_string();
      } else {
        while (!at_end() && !ends_bare_key(peek())) advance();
      }
      skip_blanks();
      if (peek() != '.') return depth;
      advance();
    }
  }

  void line_start() {
    while (!at_end()) {
      const char c = peek();
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        advance();
      } else if (c == '#') {
        skip_to_line_end();
      } else {
        break;
      }
    }
    if (at_end()) return;
    if (peek() == '[') {
      table_header();
      return;
    }
    state_ = State::Key;
  }

  // "[a.b]" or "[[a.b]]": the table (or the new array element) that the
  // following keys belong to.
  void table_header() {
    advance();
    const bool array_of_tables = peek() == '[';
    if (array_of_tables) advance();
    std::size_t depth = dotted_key(0);
    if (fault_) return;
    if (array_of_tables && exceeds(++depth)) return;
    table_depth_ = depth;
    skip_to_line_end();
  }

  // A key at the root or inside an inline table, up to its "=".
  void key() {
    const std::size_t base = frames_.empty() ? table_depth_ : frames_.back().depth;
    if (!frames_.empty()) {
      while (peek() == ' ' || peek() == '\t' || peek() == '\r' || peek() == '\n') advance();
      if (peek() == '}') {  // an empty inline table
        close(Container::InlineTable);
        return;
      }
    }
    const std::size_t depth = dotted_key(base);
    if (fault_) return;
    if (peek() == '=') {
      advance();
      value_depth_ = depth;
      state_ = State::Value;
    } else if (frames_.empty()) {
      // Not a key line: the parser tells what is wrong with it.
      skip_to_line_end();
      state_ = State::LineStart;
    } else {
      state_ = State::Value;
    }
  }

  void open(Container kind) {
    if (exceeds(value_depth_)) return;
    frames_.push_back(Frame{kind, value_depth_});
    advance();
    if (kind == Container::Array) {
      value_depth_ = frames_.back().depth + 1;
    } else {
      state_ = State::Key;
    }
  }

  void close(Container kind) {
    advance();
    if (frames_.empty() || frames_.back().kind != kind) return;
    frames_.pop_back();
    state_ = State::Value;
    if (!frames_.empty() && frames_.back().kind == Container::Array) value_depth_ = frames_.back().depth + 1;
  }

  // A value, or the rest of one: scalars are skipped a character at a time;
  // arrays and inline tables open and close frames.
  void value() {
    const char c = peek();
    switch (c) {
      case '\n':
        advance();
        if (frames_.empty()) state_ = State::LineStart;
        return;
      case '#': skip_to_line_end(); return;
      case '"':
      case '\'': skip_string(); return;
      case '[': open(Container::Array); return;
      case '{': open(Container::InlineTable); return;
      case ']': close(Container::Array); return;
      case '}': close(Container::InlineTable); return;
      case ',':
        advance();
        if (!frames_.empty()) {
          if (frames_.back().kind == Container::InlineTable) {
            state_ = State::Key;
          } else {
            value_depth_ = frames_.back().depth + 1;
          }
        }
        return;
      default: advance(); return;
    }
  }

  std::string_view text_;
  std::size_t limit_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t column_ = 1;
  State state_ = State::LineStart;
  std::vector<Frame> frames_;
  std::size_t table_depth_ = 0;
  std::size_t value_depth_ = 0;
  std::optional<NestingFault> fault_;
};

}  // namespace

std::optional<NestingFault> find_excess_nesting(std::string_view text, std::size_t limit) {
  return NestingScanner(text, limit).run();
}

}  // namespace launcher::toml_record
