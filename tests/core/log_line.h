// Reads a console log line back into its parts, for tests that check the
// exact line format: "HH:MM:SS [LEVEL] message", debug lines with
// "(thread) target: " before the message.
#pragma once

#include <cctype>
#include <optional>
#include <string>
#include <string_view>

namespace launcher::testing {

struct ParsedLogLine {
  std::string level;
  std::string thread;  // debug lines only
  std::string target;  // debug lines only
  std::string message;
};

inline std::optional<ParsedLogLine> parse_log_line(std::string_view line) {
  auto digit = [&](std::size_t i) { return i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); };
  if (line.size() < 12 || !digit(0) || !digit(1) || line[2] != ':' || !digit(3) || !digit(4) || line[5] != ':' ||
      !digit(6) || !digit(7) || line[8] != ' ' || line[9] != '[') {
    return std::nullopt;
  }
  const auto close = line.find("] ", 10);
  if (close == std::string_view::npos) return std::nullopt;
  ParsedLogLine parsed;
  parsed.level = line.substr(10, close - 10);
  if (parsed.level != "ERROR" && parsed.level != "WARN" && parsed.level != "INFO" && parsed.level != "DEBUG") {
    return std::nullopt;
  }
  std::string_view rest = line.substr(close + 2);
  if (parsed.level == "DEBUG") {
    const auto thread_end = rest.find(") ");
    if (!rest.starts_with('(') || thread_end == std::string_view::npos || thread_end < 2) return std::nullopt;
    parsed.thread = rest.substr(1, thread_end - 1);
    for (char c : parsed.thread) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    }
    rest.remove_prefix(thread_end + 2);
    const auto target_end = rest.find(": ");
    if (target_end == std::string_view::npos || target_end == 0) return std::nullopt;
    parsed.target = rest.substr(0, target_end);
    rest.remove_prefix(target_end + 2);
  }
  if (rest.empty()) return std::nullopt;
  parsed.message = rest;
  return parsed;
}

}  // namespace launcher::testing
