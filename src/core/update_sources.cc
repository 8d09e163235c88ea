#include "core/update_sources.h"

#include <fmt/format.h>

#include <cstdint>
#include <set>

namespace launcher {
namespace {

bool is_unicode_whitespace(uint32_t code) {
  return (code >= 0x09 && code <= 0x0D) || code == 0x20 || code == 0x85 || code == 0xA0 || code == 0x1680 ||
         (code >= 0x2000 && code <= 0x200A) || code == 0x2028 || code == 0x2029 || code == 0x202F || code == 0x205F ||
         code == 0x3000;
}

// Length in bytes of the UTF-8 sequence that starts with `lead` (1 for stray bytes).
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// The code point of the sequence at `text[at]` of `length` bytes; a stray
// byte gives a value that is no character.
uint32_t decode(std::string_view text, std::size_t at, std::size_t length) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (length == 1) return lead < 0x80 ? lead : 0xFFFFFFFF;
  uint32_t code = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
  return code;
}

// Appends `url` (normalised) to `urls` unless it is empty or already seen.
bool append_unique(std::string_view url, std::set<std::string>& seen, std::vector<std::string>& urls) {
  std::string normalized = normalize_url(url);
  if (normalized.empty() || !seen.insert(normalized).second) return false;
  urls.push_back(std::move(normalized));
  return true;
}

}  // namespace

std::string_view trim_whitespace(std::string_view text) {
  // Leading white space.
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t length = sequence_length(static_cast<unsigned char>(text[start]));
    if (start + length > text.size() || !is_unicode_whitespace(decode(text, start, length))) break;
    start += length;
  }
  // Trailing white space: step back over continuation bytes to each lead byte.
  std::size_t end = text.size();
  while (end > start) {
    std::size_t lead = end - 1;
    while (lead > start && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80 && end - lead < 4) --lead;
    const std::size_t length = sequence_length(static_cast<unsigned char>(text[lead]));
    if (lead + length != end || !is_unicode_whitespace(decode(text, lead, length))) break;
    end = lead;
  }
  return text.substr(start, end - start);
}

std::string normalize_url(std::string_view text) {
  std::string_view url = trim_whitespace(text);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

std::vector<UpdateSource> collect_update_sources(const LauncherBundle& bundle) {
  std::vector<UpdateSource> sources;
  std::set<std::string> seen;
  for (const auto& mirror : bundle.update_mirrors) {
    std::string url = normalize_url(mirror.url);
    if (url.empty() || !seen.insert(url).second) continue;
    std::string label(trim_whitespace(mirror.name));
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
