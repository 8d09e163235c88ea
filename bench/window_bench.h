// What the window benchmarks share: the feeds of a real project's size that
// they serve as the peer of hostile or oversized ones, and their medians.
#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace launcher::bench {

// 20 news items of 400 characters in each of three languages.
inline nlohmann::json friendly_news_feed() {
  nlohmann::json by_language = nlohmann::json::object();
  for (const char* language : {"en", "ru", "uk"}) {
    nlohmann::json items = nlohmann::json::array();
    for (int i = 0; i < 20; ++i) {
      items.push_back({{"id", fmt::format("n{}", i)},
                       {"title", fmt::format("News {} ({})", i, language)},
                       {"description", std::string(400, 'n')},
                       {"date", "2025-01-01"},
                       {"link", "https://example.net/news"}});
    }
    by_language[language] = std::move(items);
  }
  return {{"news", std::move(by_language)}};
}

// 15 changelog entries of 20 lines.
inline nlohmann::json friendly_changelog_feed() {
  nlohmann::json entries = nlohmann::json::array();
  for (int i = 0; i < 15; ++i) {
    std::string body;
    for (int line = 0; line < 20; ++line) body += fmt::format("- Fixed case {} of build {} in the game client\n", line, i);
    entries.push_back({{"id", fmt::format("c{}", i)},
                       {"date", "2025-01-01"},
                       {"title", fmt::format("Build {}", i)},
                       {"body", body},
                       {"footer", "-"}});
  }
  return entries;
}

// The middle value (the upper one of an even count); 0 for none.
template <class T>
T median_of(std::vector<T> values) {
  if (values.empty()) return T{};
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace launcher::bench
