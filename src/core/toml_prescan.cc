#include "core/toml_prescan.h"

#include <vector>

#include <fmt/format.h>

#include "core/file_io.h"

namespace launcher::toml_record {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Lead byte of a UTF-8 sequence: its length, 0 for a byte that cannot lead.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// "character 'я' (U+044F)" for the character at the start of `text`, or
// "byte 0xFF (not UTF-8)".
std::string describe_character(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text.front());
  const std::size_t length = sequence_length(lead);
  if (length == 0 || length > text.size() || !is_valid_utf8(text.substr(0, length))) {
    return fmt::format("byte 0x{:02X} (not UTF-8)", lead);
  }
  char32_t code = length == 1 ? lead : lead & (0xFF >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) code = (code << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  return fmt::format("character '{}' (U+{:04X})", text.substr(0, length), static_cast<uint32_t>(code));
}

[[nodiscard]] bool is_ascii(char c) { return static_cast<unsigned char>(c) < 0x80; }

// Walks the text once, keeping only what the depth needs: the open arrays and
// inline tables, the depth of the current table header and of the value being
// read. Strings and comments are skipped whole, so brackets, dots and quotes
// inside them count for nothing; everything else must be ASCII.
class TextScanner {
 public:
  TextScanner(std::string_view text, std::size_t limit) : text_(text), limit_(limit) {
    if (text_.starts_with(kByteOrderMark)) pos_ = kByteOrderMark.size();
  }

  std::optional<TextFault> run() {
    while (!at_end()) {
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

  // Also true once a fault was found: every loop ends there.
  [[nodiscard]] bool at_end() const { return pos_ >= text_.size() || fault_.has_value(); }
  [[nodiscard]] char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
  }
  // Steps over one byte; outside strings and comments a non-ASCII byte is
  // a fault instead, and the scan stays there.
  void advance() {
    const char c = text_[pos_];
    if (!in_text_ && !is_ascii(c)) {
      fail(TextFault::Kind::NonAscii,
           fmt::format("{} outside a string or comment: TOML allows only ASCII characters there",
                       describe_character(text_.substr(pos_))));
      return;
    }
    ++pos_;
    if (c == '\n') {
      ++line_;
      column_ = 1;
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      ++column_;  // continuation bytes belong to the character before
    }
  }
  void fail(TextFault::Kind kind, std::string message) {
    if (!fault_) fault_ = TextFault{kind, line_, column_, std::move(message)};
  }
  // Marks the current place as too deep when `depth` passes the limit.
  bool exceeds(std::size_t depth) {
    if (depth <= limit_) return false;
    fail(TextFault::Kind::TooDeep,
         fmt::format("nested too deeply: more than {} levels of tables, arrays and dotted keys", limit_));
    return true;
  }

  // Strings and comments may hold any character.
  class InText {
   public:
    explicit InText(bool& flag) : flag_(flag) { flag_ = true; }
    ~InText() { flag_ = false; }
    InText(const InText&) = delete;
    InText& operator=(const InText&) = delete;

   private:
    bool& flag_;
  };

  void skip_blanks() {
    while (peek() == ' ' || peek() == '\t' || peek() == '\r') advance();
  }
  // A comment, from its "#" to the end of the line.
  void skip_comment() {
    const InText in_text(in_text_);
    while (!at_end() && peek() != '\n') advance();
  }
  // The rest of a line that holds no more keys or values (after a table
  // header, or a line the parser will refuse): strings and a comment are
  // skipped as such, anything else must be ASCII.
  void skip_rest_of_line() {
    while (!at_end() && peek() != '\n') {
      if (peek() == '#') {
        skip_comment();
      } else if (peek() == '"' || peek() == '\'') {
        skip_string();
      } else {
        advance();
      }
    }
  }

  // At a backslash inside a basic string: steps over it and its escape.
  // The library looks at the character after the backslash, and after blanks
  // behind it, in its table of white space, so a non-ASCII one there (never
  // a valid escape) is a fault. Returns whether the backslash ends its line
  // (a line continuation of a multi-line string).
  bool skip_escape(bool multi_line) {
    advance();
    std::size_t blanks = 0;
    while (peek(blanks) == ' ' || peek(blanks) == '\t') ++blanks;
    if (pos_ + blanks < text_.size() && !is_ascii(peek(blanks))) {
      for (std::size_t i = 0; i < blanks; ++i) advance();
      fail(TextFault::Kind::NonAsciiEscape,
           fmt::format("{} after a backslash: not an escape sequence", describe_character(text_.substr(pos_))));
      return false;
    }
    const char after = peek(blanks);
    if (multi_line && (after == '\n' || (after == '\r' && peek(blanks + 1) == '\n'))) {
      for (std::size_t i = 0; i < blanks; ++i) advance();
      return true;
    }
    if (!at_end() && peek() != '\n') advance();
    return false;
  }

  // After a line-ending backslash the library skips white space and line
  // breaks up to the next character, looking each up in its table: the
  // first one that is none of them must be ASCII.
  void skip_line_continuation() {
    while (peek() == ' ' || peek() == '\t' || peek() == '\r' || peek() == '\n') advance();
    if (!at_end() && !is_ascii(peek())) {
      fail(TextFault::Kind::NonAsciiAfterLineContinuation,
           fmt::format("{} right after a line-ending backslash: the TOML reader cannot read it there; join the lines "
                       "or begin the continued text with an ASCII character",
                       describe_character(text_.substr(pos_))));
    }
  }

  // A basic or literal string, single- or multi-line, with its quotes. A
  // single-line string that is not closed ends at the line break.
  void skip_string() {
    const char quote = peek();
    const bool basic = quote == '"';
    const bool multi_line = peek(1) == quote && peek(2) == quote;
    for (int i = 0; i < (multi_line ? 3 : 1); ++i) advance();
    const InText in_text(in_text_);
    if (multi_line) {
      while (!at_end()) {
        if (basic && peek() == '\\') {
          if (skip_escape(true)) skip_line_continuation();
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
    while (!at_end() && peek() != '\n') {
      if (basic && peek() == '\\') {
        skip_escape(false);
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
        skip_comment();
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
    skip_rest_of_line();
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
      skip_rest_of_line();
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

  // A value, or the rest of one: strings and unquoted scalars are skipped
  // whole; arrays and inline tables open and close frames.
  void value() {
    const char c = peek();
    switch (c) {
      case '\n':
        advance();
        if (frames_.empty()) state_ = State::LineStart;
        return;
      case '#': skip_comment(); return;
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
      case ' ':
      case '\t':
      case '\r': advance(); return;
      default: skip_scalar(); return;
    }
  }

  // An unquoted value (a number, a date, a boolean): the library reads it to
  // the next character that may end a value, quotes and all, before it knows
  // what it is, so every byte up to there must be ASCII.
  void skip_scalar() {
    const auto ends_value = [](char c) {
      switch (c) {
        case ' ': case '\t': case '\r': case '\n': case ']': case '}': case ',': case '#': case '\0':
          return true;
        default:
          return false;
      }
    };
    do {
      advance();
    } while (!at_end() && !ends_value(peek()));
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
  bool in_text_ = false;
  std::optional<TextFault> fault_;
};

}  // namespace

std::optional<TextFault> find_text_fault(std::string_view text, std::size_t limit) {
  return TextScanner(text, limit).run();
}

}  // namespace launcher::toml_record
