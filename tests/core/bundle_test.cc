/*
 * Tests the launcher bundle reader and the preview-file reader against small TOML texts. An empty
 * text must give the default bundle. Each accepted text is compared with the defaults after a
 * per-case change. Each rejected text is checked by the last line of its error, in both readers.
 * The preview reader takes the bundle's keys and type errors, refuses surplus positional elements
 * the bundle reader drops, and adds two image paths. The last test reads the built-in bundle text
 * and the update sources collected from it.
 */
#include "core/bundle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/update_sources.h"

namespace launcher {
namespace {

// The message proper sits on the error's last line, after the position and excerpt lines. With no
// newline, rfind gives npos and npos + 1 wraps to zero, so the whole text is returned.
std::string last_line(const std::string& text) { return text.substr(text.rfind('\n') + 1); }

// Every key is optional. An empty text equals a default-constructed LauncherBundle and
// default_launcher_bundle(), with no update server and no mirrors of either kind.
TEST(Bundle, EmptyTextGivesTheDefaults) {
  auto bundle = parse_launcher_bundle("");
  ASSERT_TRUE(bundle.has_value()) << bundle.error();
  EXPECT_EQ(bundle->updater_version, "1.0.0");
  EXPECT_EQ(bundle->project_name, "Varnhold Project");
  EXPECT_EQ(bundle->site_url, project_site_url());
  EXPECT_TRUE(bundle->site_url.starts_with("https://"));
  EXPECT_EQ(bundle->update_server_url, "");
  EXPECT_TRUE(bundle->mirrors.empty());
  EXPECT_TRUE(bundle->update_mirrors.empty());
  EXPECT_EQ(bundle->window_width, 1100u);
  EXPECT_EQ(bundle->window_height, 900u);
  EXPECT_EQ(bundle->links, LauncherLinks{});
  EXPECT_EQ(*bundle, LauncherBundle{});
  EXPECT_EQ(*bundle, default_launcher_bundle());
}

// A preview file with no keys holds the default bundle, and both image paths are empty.
TEST(Bundle, EmptyPreviewFileGivesTheDefaultsAndNoImages) {
  auto preview = parse_preview_file("");
  ASSERT_TRUE(preview.has_value()) << preview.error();
  EXPECT_EQ(preview->bundle, default_launcher_bundle());
  EXPECT_EQ(preview->background_image_path, "");
  EXPECT_EQ(preview->launcher_logo_path, "");
}

// The fallback bundle differs from the defaults only in its update address, and that address must
// not be empty.
TEST(Bundle, FallbackHasThePlaceholderUpdateAddress) {
  LauncherBundle expected;
  expected.update_server_url = std::string(fallback_update_url());
  EXPECT_EQ(fallback_launcher_bundle(), expected);
  EXPECT_FALSE(fallback_update_url().empty());
  EXPECT_EQ(fallback_launcher_bundle().site_url, project_site_url());
}

// One accepted text. `change` turns the defaults into the expected reading, so a change that does
// nothing means the text must read as the defaults.
struct AcceptedCase {
  std::string name;
  std::string text;
  void (*change)(LauncherBundle&);  // applied to the defaults
};

TEST(Bundle, AcceptedForms) {
  // Keys match by exact case, so Project_Name is ignored like any unknown key, and unknown keys
  // inside links or mirror entries are dropped. Width 4294967295 is the largest u32 and reads as
  // given. Positional arrays fill fields in declaration order: two elements set account and
  // register_, and nine set all seven links, dropping the last two.
  const std::vector<AcceptedCase> cases = {
      {"window width zero", "window_width = 0", [](LauncherBundle& b) { b.window_width = 0; }},
      {"largest window width", "window_width = 4294967295", [](LauncherBundle& b) { b.window_width = 4294967295u; }},
      {"key differing in case", "Project_Name = \"X\"", [](LauncherBundle&) {}},
      {"links table with one link", "[links]\nforum = \"f\"", [](LauncherBundle& b) { b.links.forum = "f"; }},
      {"links as inline table", "links = { register = \"r\", other = 1 }",
       [](LauncherBundle& b) { b.links.register_ = "r"; }},
      {"links as dotted keys", "links.discord = \"d\"", [](LauncherBundle& b) { b.links.discord = "d"; }},
      {"links as a short array", "links = [\"a\", \"b\"]",
       [](LauncherBundle& b) {
         b.links.account = "a";
         b.links.register_ = "b";
       }},
      {"links as a long array", "links = [\"1\", \"2\", \"3\", \"4\", \"5\", \"6\", \"7\", \"8\", \"9\"]",
       [](LauncherBundle& b) { b.links = {"1", "2", "3", "4", "5", "6", "7"}; }},
      {"mirror entry with url only and an extra key", "[[update_mirrors]]\nurl = \"u\"\nweight = 3",
       [](LauncherBundle& b) {
         // An entry given only a url keeps an empty name. The unknown key weight is ignored.
         b.update_mirrors = {{"", "u"}};
       }},
      {"mirror entries inline and positional", "update_mirrors = [{ name = \"n\" }, [\"p\", \"q\", \"surplus\"]]",
       [](LauncherBundle& b) {
         // Table and array entries may be mixed in one list. The first entry has only a name; the
         // second takes its first two elements and drops "surplus".
         b.update_mirrors = {{"n", ""}, {"p", "q"}};
       }},
      {"empty mirror entry list", "update_mirrors = []", [](LauncherBundle&) {}},
      {"plain mirrors", "mirrors = [\"a\", \"b\"]",
       [](LauncherBundle& b) {
         b.mirrors = {"a", "b"};
       }},
  };
  // ASSERT ends the test at the first case that fails to read, and the case name is printed with
  // the parser's error.
  for (const auto& c : cases) {
    auto bundle = parse_launcher_bundle(c.text);
    ASSERT_TRUE(bundle.has_value()) << c.name << ": " << bundle.error();
    LauncherBundle expected;
    c.change(expected);
    EXPECT_EQ(*bundle, expected) << c.name;
  }
}

struct RejectedCase {
  std::string name;
  std::string text;
  std::string message;
};

// Each bad text must fail in both readers with the same last line, since the preview file holds
// the bundle keys. For u32 fields the bounds are exact: -1 and 4294967296 fail, while 4294967295
// is accepted above. A [update_mirrors] table header makes a map where a sequence is required.
TEST(Bundle, RejectedFormsNameTheFault) {
  const std::vector<RejectedCase> cases = {
      {"negative width", "window_width = -1", "invalid value: integer `-1`, expected u32"},
      {"width past 32 bits", "window_width = 4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"height as text", "window_height = \"750\"", "invalid type: string \"750\", expected u32"},
      {"number among mirrors", "mirrors = [\"a\", 5]", "invalid type: integer `5`, expected a string"},
      {"links as text", "links = \"x\"", "invalid type: string \"x\", expected struct LauncherLinks"},
      {"mirror entry as number", "update_mirrors = [5]",
       "invalid type: integer `5`, expected struct UpdateMirrorEntry"},
      {"mirror entries as a table", "[update_mirrors]\nname = \"n\"", "invalid type: map, expected a sequence"},
      {"title as boolean", "project_name = true", "invalid type: boolean `true`, expected a string"},
  };
  for (const auto& c : cases) {
    auto bundle = parse_launcher_bundle(c.text);
    ASSERT_FALSE(bundle.has_value()) << c.name;
    EXPECT_EQ(last_line(bundle.error()), c.message) << c.name << ":\n" << bundle.error();
    auto preview = parse_preview_file(c.text);
    ASSERT_FALSE(preview.has_value()) << c.name;
    EXPECT_EQ(last_line(preview.error()), c.message) << c.name << ":\n" << preview.error();
  }
}

// The same texts read by parse_launcher_bundle, as the first assert confirms, but the preview
// reader refuses them and names the expected length: 7 for links, 2 for a mirror entry.
TEST(Bundle, PreviewFileRefusesSurplusPositionalElements) {
  const std::vector<RejectedCase> cases = {
      {"nine links", "links = [\"1\", \"2\", \"3\", \"4\", \"5\", \"6\", \"7\", \"8\", \"9\"]",
       "invalid length 9, expected 7 elements in sequence"},
      {"three-element mirror entry", "update_mirrors = [[\"n\", \"u\", \"x\"]]",
       "invalid length 3, expected 2 elements in sequence"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(parse_launcher_bundle(c.text).has_value()) << c.name;
    auto preview = parse_preview_file(c.text);
    ASSERT_FALSE(preview.has_value()) << c.name;
    EXPECT_EQ(last_line(preview.error()), c.message) << c.name << ":\n" << preview.error();
  }
}

// The two image paths are kept verbatim, surrounding spaces included, and are type-checked like
// any bundle string.
TEST(Bundle, PreviewFileHoldsTheBundleKeysAndTwoPaths) {
  auto preview = parse_preview_file(
      "project_name = \"Preview\"\nbackground_image_path = \" bg.png \"\nlauncher_logo_path = \"logo.png\"\n"
      "[links]\naccount = \"a\"\n");
  ASSERT_TRUE(preview.has_value()) << preview.error();
  EXPECT_EQ(preview->bundle.project_name, "Preview");
  EXPECT_EQ(preview->bundle.links.account, "a");
  EXPECT_EQ(preview->background_image_path, " bg.png ");
  EXPECT_EQ(preview->launcher_logo_path, "logo.png");

  auto wrong = parse_preview_file("launcher_logo_path = 1");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(last_line(wrong.error()), "invalid type: integer `1`, expected a string");
}

// The built-in text is checked mostly by shape. The news and changelog feeds are derived from
// update_server_url, the one plain mirror differs from it, and the two named update mirrors point
// at these two addresses in that order.
TEST(Bundle, BuiltInTextHasTheDeploymentValues) {
  auto bundle = parse_launcher_bundle(builtin_bundle_text());
  ASSERT_TRUE(bundle.has_value()) << bundle.error();
  const auto& b = *bundle;
  EXPECT_EQ(b.updater_version, "1.0.16");
  EXPECT_NE(b.project_name, "Varnhold Project");
  EXPECT_TRUE(b.update_server_url.starts_with("https://"));
  EXPECT_TRUE(b.update_server_url.ends_with("/dovrik/custom"));
  ASSERT_EQ(b.mirrors.size(), 1u);
  EXPECT_TRUE(b.mirrors[0].ends_with("/dovrik/custom"));
  EXPECT_NE(b.mirrors[0], b.update_server_url);
  EXPECT_TRUE(b.site_url.ends_with("/test"));
  EXPECT_EQ(b.home_hero_servers_url, std::string(project_site_url()) + "/api/home-hero-servers");
  EXPECT_EQ(b.news_feed_url, b.update_server_url + "/updater/news.json");
  EXPECT_EQ(b.changelog_feed_url, b.update_server_url + "/updater/changelog.json");
  EXPECT_EQ(b.background_image_url, "");
  EXPECT_EQ(b.window_width, 1200u);
  EXPECT_EQ(b.window_height, 750u);
  EXPECT_EQ(b.update_mirrors,
            (std::vector<UpdateMirrorEntry>{{"Server EU", b.update_server_url}, {"Server RU", b.mirrors[0]}}));
  // The manifest key must be 64 lower-case hexadecimal characters; any upper-case digit would fail
  // the find_first_not_of check.
  ASSERT_EQ(b.manifest_public_key.size(), 64u);
  EXPECT_EQ(b.manifest_public_key.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string site(project_site_url());
  EXPECT_EQ(b.links.account, site + "/ru/login");
  EXPECT_EQ(b.links.register_, site + "/ru/register");
  EXPECT_EQ(b.links.donate, site + "/ru/donate");
  EXPECT_TRUE(b.links.forum.ends_with("/index.php"));
  EXPECT_TRUE(b.links.support.starts_with("https://t.me/"));
  EXPECT_TRUE(b.links.telegram.starts_with("https://t.me/"));
  EXPECT_TRUE(b.links.discord.starts_with("https://discord.gg/"));

  // The sources follow the order of the named mirror entries, so the update server's entry comes
  // first.
  const auto sources = collect_update_sources(b);
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0].label, "Server EU");
  EXPECT_EQ(sources[1].label, "Server RU");
}

}  // namespace
}  // namespace launcher
