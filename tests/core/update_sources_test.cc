/*
 * Checks how update addresses are cleaned and gathered from a LauncherBundle. normalize_url trims
 * Unicode white space at both ends and then trailing slashes. collect_update_sources turns the
 * bundle's named mirrors, or failing them its server and plain mirrors, into labelled sources with
 * no repeated address. In every case here, build_manual_mirror_urls gives exactly the collected
 * addresses in the same order.
 */
#include "core/update_sources.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace launcher {
namespace {

TEST(UpdateSources, NormalizeUrl) {
  // White space goes first and slashes second, so "/ /" keeps its inner blank at the end.
  // Backslashes are not stripped, and "///" becomes empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  https://a.example.com//  ", "https://a.example.com"},
      {"///", ""},
      {"https://a.example.com/ /", "https://a.example.com/ "},
      {"\u3000https://a.example.com/\u00a0", "https://a.example.com"},
      {"\t\r\nD:\\patch\\\n", "D:\\patch\\"},
      {"", ""},
      {"https://a.example.com/path", "https://a.example.com/path"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(normalize_url(input), expected) << '"' << input << '"';
}

struct SourcesCase {
  std::string name;
  LauncherBundle bundle;
  std::vector<UpdateSource> sources;
  std::vector<std::string> manual_urls;
};

LauncherBundle bundle_of(std::vector<UpdateMirrorEntry> named, std::string server, std::vector<std::string> mirrors) {
  LauncherBundle bundle;
  bundle.update_mirrors = std::move(named);
  bundle.update_server_url = std::move(server);
  bundle.mirrors = std::move(mirrors);
  return bundle;
}

TEST(UpdateSources, CollectAndManualChoice) {
  const std::string a = "https://a.example.com";
  const std::string b = "https://b.example.com";
  // Named mirrors win whenever one has a usable address, and the server is then ignored. A
  // repeated address keeps the first label, and a blank label takes the address. Otherwise the
  // server becomes "Primary" and each mirror "Mirror N", where N is its place in the list,
  // counting skipped blanks and a mirror equal to the server. Letter case matters.
  const std::vector<SourcesCase> cases = {
      {"named mirrors equal after normalising give one entry",
       bundle_of({{"EU", a + "/"}, {"Copy", "  " + a + "  "}, {"RU", b}}, "https://ignored.example.com", {}),
       {{"EU", a}, {"RU", b}},
       {a, b}},
      {"blank name takes the address", bundle_of({{"  ", a + "//"}}, "", {}), {{a, a}}, {a}},
      {"blank named addresses fall back to server and mirrors",
       bundle_of({{"EU", "  "}, {"RU", "/"}}, a, {b}),
       {{"Primary", a}, {"Mirror 1", b}},
       {a, b}},
      {"no server: a single mirror", bundle_of({}, "  ", {a}), {{"Mirror 1", a}}, {a}},
      {"skipped mirror keeps counting", bundle_of({}, "", {"", a}), {{"Mirror 2", a}}, {a}},
      {"mirror equal to the server is dropped",
       bundle_of({}, a + "/", {a, b}),
       {{"Primary", a}, {"Mirror 2", b}},
       {a, b}},
      {"letter case makes different sources",
       bundle_of({}, "https://A.example.com", {"https://a.example.com"}),
       {{"Primary", "https://A.example.com"}, {"Mirror 1", "https://a.example.com"}},
       {"https://A.example.com", "https://a.example.com"}},
      {"nothing usable", bundle_of({{"EU", ""}}, " / ", {"", "  "}), {}, {}},
      {"labels are trimmed, not de-duplicated",
       bundle_of({{" Main ", a}, {"Main", b}}, "", {}),
       {{"Main", a}, {"Main", b}},
       {a, b}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(collect_update_sources(c.bundle), c.sources) << c.name;
    EXPECT_EQ(build_manual_mirror_urls(c.bundle), c.manual_urls) << c.name;
  }
}

}  // namespace
}  // namespace launcher
