/*
 * UTF-8-aware white-space trimming and ASCII-only text helpers. Trimming decodes one code point at
 * a time at each end, tries lengths 1 to 3 and accepts only a well-formed sequence, so invalid
 * bytes end the trim instead of being dropped. Four-byte sequences are never decoded; none of the
 * white-space code points takes four bytes.
 */
#include "core/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <optional>

namespace launcher {
namespace {

// The longest white-space sequence is three bytes (U+3000 and the U+2000 block).
constexpr std::size_t kMaxWhitespaceBytes = 3;

// Decodes the well-formed UTF-8 sequence that makes up all of `bytes`.
std::optional<char32_t> decode_whole(std::string_view bytes) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const auto continuation = [&](std::size_t i) { return (byte(i) & 0xC0) == 0x80; };
  switch (bytes.size()) {
    case 1:
      if (byte(0) < 0x80) return byte(0);
      return std::nullopt;
    case 2:
      // The 0xC2 lower bound rejects overlong two-byte forms of ASCII characters.
      if (byte(0) >= 0xC2 && byte(0) <= 0xDF && continuation(1)) {
        return static_cast<char32_t>(((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F));
      }
      return std::nullopt;
    case 3:
      if ((byte(0) & 0xF0) == 0xE0 && continuation(1) && continuation(2)) {
        const char32_t cp = ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
        // The 0x800 bound rejects overlong three-byte forms; surrogate values pass, but none of
        // them counts as white space.
        if (cp >= 0x800) return cp;
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// Byte length of the white-space code point that starts `text`, or 0.
std::size_t leading_whitespace_length(std::string_view text) {
  // The first length that decodes decides: for U+3000, lengths 1 and 2 fail and length 3 gives 3.
  // A decodable code point that is not white space returns 0 at once.
  for (std::size_t n = 1; n <= kMaxWhitespaceBytes && n <= text.size(); ++n) {
    const auto cp = decode_whole(text.substr(0, n));
    if (cp) return is_unicode_whitespace(*cp) ? n : 0;
  }
  return 0;
}

// Byte length of the white-space code point that ends `text`, or 0.
std::size_t trailing_whitespace_length(std::string_view text) {
  for (std::size_t n = 1; n <= kMaxWhitespaceBytes && n <= text.size(); ++n) {
    // Looks at the last n bytes: a final continuation byte fails at n=1, so its lead byte is
    // reached only at n=2 or 3.
    const auto cp = decode_whole(text.substr(text.size() - n));
    if (cp) return is_unicode_whitespace(*cp) ? n : 0;
  }
  return 0;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool is_unicode_whitespace(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Each end is trimmed repeatedly until a non-white-space or undecodable code point;
// all-white-space input gives an empty view. The result points into the argument's bytes, so it
// must not outlive them.
std::string_view trim_unicode_whitespace(std::string_view text) {
  while (const std::size_t n = leading_whitespace_length(text)) text.remove_prefix(n);
  while (const std::size_t n = trailing_whitespace_length(text)) text.remove_suffix(n);
  return text;
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  // Bytes of multi-byte characters are at least 0x80, so they are never mistaken for A-Z and stay
  // unchanged.
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  // Compared in place: the address redaction asks this at every position of
  // a text.
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(),
                    [](char a, char b) { return ascii_lower(a) == ascii_lower(b); });
}

bool has_web_scheme(std::string_view text) {
  // Both schemes are tested from the start of the text; leading white space makes the answer
  // false.
  return starts_with_ignoring_case(text, "http://") || starts_with_ignoring_case(text, "https://");
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", byte);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace launcher
