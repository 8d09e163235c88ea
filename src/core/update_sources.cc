/*
 * Builds the update addresses offered to the player from the bundle, as labelled sources for
 * display and as bare addresses for the manual-choice check. Every address passes through
 * normalize_url and is kept only at its first appearance, so entries that differ by surrounding
 * white space or trailing slashes merge, and empty ones drop out. When update_mirrors yields any
 * address, update_server_url and mirrors are ignored; otherwise the primary comes first, then each
 * mirror.
 */
#include "core/update_sources.h"

#include "core/text.h"

#include <fmt/format.h>

#include <cstdint>
#include <set>

namespace launcher {
namespace {

// Appends `url` (normalised) to `urls` unless it is empty or already seen.
bool append_unique(std::string_view url, std::set<std::string>& seen, std::vector<std::string>& urls) {
  std::string normalized = normalize_url(url);
  // insert reports false for an address already seen, so the earliest entry keeps its place and
  // later copies are skipped.
  if (normalized.empty() || !seen.insert(normalized).second) return false;
  urls.push_back(std::move(normalized));
  return true;
}

}  // namespace

std::string normalize_url(std::string_view text) {
  std::string_view url = trim_unicode_whitespace(text);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

std::vector<UpdateSource> collect_update_sources(const LauncherBundle& bundle) {
  std::vector<UpdateSource> sources;
  std::set<std::string> seen;
  for (const auto& mirror : bundle.update_mirrors) {
    std::string url = normalize_url(mirror.url);
    if (url.empty() || !seen.insert(url).second) continue;
    std::string label(trim_unicode_whitespace(mirror.name));
    if (label.empty()) label = url;
    sources.push_back(UpdateSource{std::move(label), std::move(url)});
  }
  if (!sources.empty()) return sources;

  seen.clear();
  if (std::string url = normalize_url(bundle.update_server_url); !url.empty()) {
    seen.insert(url);
    sources.push_back(UpdateSource{"Primary", std::move(url)});
  }
  for (std::size_t i = 0; i < bundle.mirrors.size(); ++i) {
    std::string url = normalize_url(bundle.mirrors[i]);
    if (url.empty() || !seen.insert(url).second) continue;
    // Numbered by position in mirrors, so skipped entries leave gaps: if mirrors[0] repeats the
    // primary, the next kept one is still "Mirror 2".
    sources.push_back(UpdateSource{fmt::format("Mirror {}", i + 1), std::move(url)});
  }
  return sources;
}

std::vector<std::string> build_manual_mirror_urls(const LauncherBundle& bundle) {
  std::vector<std::string> urls;
  std::set<std::string> seen;
  for (const auto& mirror : bundle.update_mirrors) append_unique(mirror.url, seen, urls);
  if (!urls.empty()) return urls;
  append_unique(bundle.update_server_url, seen, urls);
  for (const auto& mirror : bundle.mirrors) append_unique(mirror, seen, urls);
  return urls;
}

}  // namespace launcher
