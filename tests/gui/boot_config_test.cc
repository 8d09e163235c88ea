// The boot configuration, its pictures and the feed fetch against a real
// loopback server.
#include "gui/boot_config.h"

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/i18n.h"
#include "core/log_capture.h"
#include "core/scoped_env.h"
#include "gui/builtin_assets.h"
#include "gui/page_json.h"
#include "support/silent_listener.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TestServer;

// A name has a type only when its file name's last extension is one of the five listed image
// kinds, in any letter case. The directory part of the path never counts, and an SVG has no type.
// A name that is only a dot and an extension, such as ".png", has no type, and neither does a name
// with a trailing dot.
TEST(ImageMimeType, ByTheLastExtensionInAnyLetterCase) {
  const struct {
    const char* name;
    const char* type;  // null: none
  } cases[] = {
      {"bg.jpg", "image/jpeg"}, {"bg.JPEG", "image/jpeg"}, {"logo.png", "image/png"}, {"LOGO.PNG", "image/png"},
      {"a.gif", "image/gif"},   {"a.bmp", "image/bmp"},    {"a.webp", "image/webp"},  {"a.tar.png", "image/png"},
      {"dir.jpg/a.png", "image/png"}, {"logo.svg", nullptr}, {"noext", nullptr},    {".png", nullptr},
      {"a.png.bak", nullptr},   {"a.", nullptr},
  };
  for (const auto& c : cases) {
    const auto type = image_mime_type(c.name);
    if (c.type == nullptr) {
      EXPECT_FALSE(type) << c.name;
    } else {
      EXPECT_EQ(type.value_or("none"), c.type) << c.name;
    }
  }
}

// Every three input bytes become four Base64 characters. A two-byte input gets one "=" pad and a
// one-byte input gets two, so "ab" becomes "YWI=". Empty input gives no URL, and so does anything
// longer than kMaxDataUrlBytes.
TEST(EncodeDataUrl, PaddedBase64WithinTheSizeBound) {
  EXPECT_EQ(encode_data_url("abc", "image/png"), "data:image/png;base64,YWJj");
  EXPECT_EQ(encode_data_url("ab", "image/gif"), "data:image/gif;base64,YWI=");
  // Taking substr(0, 1) leaves the single byte 0xFF, which encodes to "/w==" with two pad signs.
  EXPECT_EQ(encode_data_url(std::string("\xFF\xFE\x00", 3).substr(0, 1), "x/y"), "data:x/y;base64,/w==");
  EXPECT_FALSE(encode_data_url("", "image/png"));
  const std::string largest(kMaxDataUrlBytes, 'x');
  const auto url = encode_data_url(largest, "image/jpeg");
  ASSERT_TRUE(url);
  // The bound applies to the raw bytes, not to the URL. Input of exactly kMaxDataUrlBytes bytes
  // comes out as the prefix plus 16,000,000 Base64 characters.
  EXPECT_EQ(url->size(), std::string("data:image/jpeg;base64,").size() + 16'000'000);
  EXPECT_FALSE(encode_data_url(largest + "x", "image/jpeg"));
}

// The type comes from the file name alone, never from the contents. An unsupported name, an empty
// file, a missing path, a directory and a file past the size bound each give no URL.
TEST(LoadImageDataUrl, ReadsTheFileTypedByItsName) {
  testing::TempDir dir;
  // The file starts with JPEG-looking bytes but is named .PNG, yet it is still encoded as
  // image/png.
  const auto jpeg_named_png = dir.write("photo.PNG", "\xFF\xD8\xFF" "jpeg bytes");
  EXPECT_EQ(load_image_data_url(jpeg_named_png), encode_data_url("\xFF\xD8\xFF" "jpeg bytes", "image/png"));
  EXPECT_FALSE(load_image_data_url(dir.write("logo.svg", "<svg/>")));
  EXPECT_FALSE(load_image_data_url(dir.write("empty.png", "")));
  EXPECT_FALSE(load_image_data_url(dir.path() / "missing.png"));
  fs::create_directory(dir.path() / "folder.png");
  EXPECT_FALSE(load_image_data_url(dir.path() / "folder.png"));
  EXPECT_TRUE(load_image_data_url(dir.write("max.jpg", std::string(kMaxDataUrlBytes, 'j'))));
  EXPECT_FALSE(load_image_data_url(dir.write("big.jpg", std::string(kMaxDataUrlBytes + 1, 'j'))));
}

// The width and height are checked at bytes 16 and 20, and the bit depth and colour type at bytes
// 24 and 25. These are the IHDR fields that follow the PNG signature and the header chunk's length
// and type.
TEST(BuiltinPictures, AreTheDocumentedFormats) {
  const std::string_view logo = builtin_logo_png();
  ASSERT_GT(logo.size(), 33u);
  EXPECT_EQ(logo.substr(0, 8), std::string_view("\x89PNG\r\n\x1A\n", 8));
  const auto be32 = [&](std::size_t at) {
    return (uint32_t(uint8_t(logo[at])) << 24) | (uint32_t(uint8_t(logo[at + 1])) << 16) |
           (uint32_t(uint8_t(logo[at + 2])) << 8) | uint32_t(uint8_t(logo[at + 3]));
  };
  EXPECT_EQ(be32(16), 129u);  // width
  EXPECT_EQ(be32(20), 112u);  // height
  EXPECT_EQ(uint8_t(logo[24]), 8);  // bit depth
  EXPECT_EQ(uint8_t(logo[25]), 6);  // RGBA

  const std::string_view jpeg = builtin_background_jpeg();
  ASSERT_GT(jpeg.size(), 100'000u);
  EXPECT_EQ(jpeg.substr(0, 2), std::string_view("\xFF\xD8", 2));
  // Baseline: a start-of-frame 0 marker, and no progressive one.
  EXPECT_NE(jpeg.find(std::string_view("\xFF\xC0", 2)), std::string_view::npos);
  EXPECT_EQ(jpeg.find(std::string_view("\xFF\xC2", 2)), std::string_view::npos);
  // The built-in background must itself fit the data URL bound, or the boot configuration could
  // not embed it.
  EXPECT_LE(jpeg.size(), kMaxDataUrlBytes);
}

TEST(FeedAddresses, OwnAddressElseUnderTheUpdateServer) {
  LauncherBundle bundle;
  // The update server address is trimmed and its trailing slashes dropped before
  // "/updater/news.json" or "/updater/changelog.json" is added.
  bundle.update_server_url = "  https://u.example/base//  ";
  EXPECT_EQ(feed_addresses(bundle).news, "https://u.example/base/updater/news.json");
  EXPECT_EQ(feed_addresses(bundle).changelog, "https://u.example/base/updater/changelog.json");
  // A feed's own address wins. It is trimmed but keeps its trailing slash.
  bundle.news_feed_url = " https://n.example/feed/ ";
  EXPECT_EQ(feed_addresses(bundle).news, "https://n.example/feed/");
  // When the update server is blank and there is no own address, the changelog address is empty
  // rather than a path with no host.
  bundle.update_server_url = " ";
  EXPECT_EQ(feed_addresses(bundle).changelog, "");
}

// Each test gets a fresh loopback server and a capture of the launcher's log output.
class FeedFetch : public ::testing::Test {
 protected:
  TestServer server_;
  testing::LogCapture log_;
};

// Any JSON value counts as a feed when the answer is 2xx, including a bare number.
TEST_F(FeedFetch, AnyJsonValueOfA2xxAnswer) {
  server_.put("/news.json", R"([{"id":"1","title":"Hi"}])");
  server_.put("/scalar.json", "42");
  EXPECT_EQ(fetch_feed_json(server_.url("/news.json")), json::parse(R"([{"id":"1","title":"Hi"}])"));
  EXPECT_EQ(fetch_feed_json(server_.url("/scalar.json")), json(42));
  EXPECT_EQ(log_.out(), "");
  // Without any extra header: a publisher's plain JSON file.
  const auto requests = server_.requests();
  ASSERT_FALSE(requests.empty());
  // The request carries no user-agent header.
  EXPECT_FALSE(requests.front().headers.contains("user-agent"));
}

// An HTTP error status is logged with its code and reason phrase. A body that does not parse as
// JSON is logged with the address and the parser's message.
TEST_F(FeedFetch, BadAnswersGiveNoneAndAWarning) {
  server_.put("/text.json", "<html>not json</html>");
  const struct {
    std::string path;
    std::string warning;
  } cases[] = {
      {"/missing.json", "[WARN] Новости: " + server_.url("/missing.json") + " — HTTP 404 Not Found\n"},
      {"/text.json", "[WARN] Новости: не удалось разобрать JSON с " + server_.url("/text.json") + ": "},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(fetch_feed_json(server_.url(c.path))) << c.path;
    EXPECT_NE(log_.out().find(c.warning), std::string::npos) << log_.out();
  }
  testing::Fault unknown;
  unknown.status = 599;
  server_.set_fault("/odd.json", unknown);
  EXPECT_FALSE(fetch_feed_json(server_.url("/odd.json")));
  // A status with no known reason phrase is still reported, with "<unknown status code>" in the
  // phrase's place.
  EXPECT_NE(log_.out().find("— HTTP 599 <unknown status code>\n"), std::string::npos) << log_.out();
}

// A refused connection on port 1, an unparsable address and a non-HTTP scheme all give no feed.
// Unlike HTTP failures, they log nothing.
TEST_F(FeedFetch, NoAnswerGivesNoneSilently) {
  for (const char* address : {"http://127.0.0.1:1/news.json", "not a url", "ftp://127.0.0.1/news.json"}) {
    EXPECT_FALSE(fetch_feed_json(address)) << address;
  }
  EXPECT_EQ(log_.out(), "");
}

// The silent listener accepts the connection but never answers, so only answer_timeout can end the
// first fetch.
TEST_F(FeedFetch, EachLimitEndsAHangingFeed) {
  FeedFetchLimits short_limits;
  short_limits.answer_timeout = std::chrono::milliseconds(400);
  short_limits.body_timeout = std::chrono::milliseconds(400);
  testing::SilentListener silent;
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(fetch_feed_json(silent.base_url() + "/news.json", short_limits));
  // The 20-second bound only separates a hang from a timeout; it does not measure the 400 ms
  // limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));  // a hang, not a time
  EXPECT_EQ(log_.out(), "");

  // The body is "[" plus 64 spaces plus "1]", 67 bytes in all. At 4 bytes every 200 ms it needs
  // about 3.4 s. Each gap is under the 400 ms limit, so only a limit on the whole body ends it,
  // and that cut-off is logged as a JSON that did not parse.
  server_.put("/slow.json", "[" + std::string(64, ' ') + "1]");
  testing::Fault slow;
  slow.chunk_size = 4;
  slow.chunk_delay = std::chrono::milliseconds(200);
  server_.set_fault("/slow.json", slow);
  started = std::chrono::steady_clock::now();
  EXPECT_FALSE(fetch_feed_json(server_.url("/slow.json"), short_limits));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_NE(log_.out().find("[WARN] Новости: не удалось разобрать JSON с " + server_.url("/slow.json")),
            std::string::npos)
      << log_.out();
}

// A feed longer than the bound is refused while it arrives, whether it
// announces its length or has no end, with the warning of a feed that does
// not read; one of exactly the bound is read.
TEST_F(FeedFetch, AFeedPastTheBoundIsRefusedWhileItArrives) {
  // This builds a JSON list of exactly the given size: "[1", size minus 3 spaces, then "]". For
  // example, size 5 gives "[1  ]". Sizes below 3 would underflow.
  const auto padded_list = [](std::uint64_t size) {
    return "[1" + std::string(static_cast<std::size_t>(size) - 3, ' ') + "]";
  };
  server_.put("/at-bound.json", padded_list(kMaxFeedBytes));
  server_.put("/past-bound.json", padded_list(kMaxFeedBytes + 1));
  testing::Fault endless;
  endless.endless_tail = std::string(4096, ' ');
  server_.set_fault("/endless.json", endless);
  // The endless route sends "[1" and then repeats the 4096-space tail without end, so the list
  // never closes and the stream has no end.
  server_.put("/endless.json", "[1");

  // A body of exactly kMaxFeedBytes bytes is read in full.
  EXPECT_EQ(fetch_feed_json(server_.url("/at-bound.json")), json::parse("[1]"));
  for (const std::string path : {"/past-bound.json", "/endless.json"}) {
    // A fresh capture for each path keeps one path's warning from satisfying the check for the
    // other.
    testing::LogCapture log;
    const auto fetched = fetch_feed_json(server_.url(path));
    ASSERT_FALSE(fetched) << path;
    // The fetch result carries a failure reason, and both oversized cases report TooLarge rather
    // than a parse error.
    EXPECT_EQ(fetched.error(), FeedFailure::TooLarge) << path;
    const std::string url = server_.url(path);
    // The byte count in the message is the bound itself.
    EXPECT_NE(log.out().find("[WARN] Новости: не удалось разобрать JSON с " + url + ": error reading response body "
                             "from url (" + url + "): response body too large (more than 2097152 bytes)\n"),
              std::string::npos)
        << log.out();
  }
}

// Each test gets per-user folders inside its own temporary directory. It also gets a bundle whose
// fields are padded or blank, so trimming and fallbacks can be seen in the output.
class BootConfig : public ::testing::Test {
 protected:
  BootConfig() {
    // The seen-feeds file is looked up under APPDATA, so pointing it here lets a test plant
    // feed_seen.json.
    env_.set("APPDATA", (dir_.path() / "roaming").string());
    env_.set("LOCALAPPDATA", (dir_.path() / "local").string());
    bundle_.project_name = "  Dovrik  ";
    // With no update server and no feed addresses, building the configuration sends no request.
    bundle_.update_server_url = "";
    bundle_.site_url = "  https://site.example  ";
    // A blank account link makes the account URL fall back to the site address.
    bundle_.links.account = "   ";
    bundle_.links.forum = "  https://forum.example  ";
    // The trailing slash here is dropped in updateMirrors. With only one mirror, the picker stays
    // hidden.
    bundle_.update_mirrors = {{"EU", "https://eu.example/"}};
  }

  // By default this builds with the "uk" language, the built-in pictures and the featured-server
  // panel on.
  json build(std::string language = "uk") {
    const BootInputs inputs{.bundle = bundle_,
                            .settings = settings_,
                            .language = std::move(language),
                            .background_image_path = background_,
                            .logo_path = logo_,
                            .featured_servers = true,
                            .version_text = "v1.2.3"};
    return build_boot_config(inputs);
  }

  testing::ScopedEnv env_;
  testing::TempDir dir_;
  LauncherBundle bundle_;
  SharedSettings settings_ = std::make_shared<SharedSettingsRecord>(
      LauncherSettings{.max_parallel_downloads = 4, .cache_in_appdata = true, .language = "uk",
                       .preferred_update_server_url = "https://eu.example"});
  std::optional<std::string> background_;
  std::optional<std::string> logo_;
  testing::LogCapture log_;
};

TEST_F(BootConfig, EveryKeyInSortedOrderWithItsValue) {
  const json boot = build();
  std::vector<std::string> keys;
  // nlohmann::json keeps object keys in a sorted map, so items() yields them in sorted order.
  for (const auto& [key, value] : boot.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"backgroundDataUrl", "backgroundImageUrl", "changelogFeedData",
                                            "changelogFeedUrl", "feedSeen", "langCatalog", "langCode", "logoDataUrl",
                                            "mirrorActiveUrl", "mirrorPreferredUrl", "newsFeedData", "newsFeedUrl",
                                            "projectTitle", "serverPanel", "showMirrorPicker", "updateMirrors", "urls",
                                            "versionText"}));
  EXPECT_EQ(boot["backgroundDataUrl"], *encode_data_url(builtin_background_jpeg(), "image/jpeg"));
  EXPECT_EQ(boot["logoDataUrl"], *encode_data_url(builtin_logo_png(), "image/png"));
  // The project title keeps its padding, unlike the site address used for the account link.
  EXPECT_EQ(boot["projectTitle"], "  Dovrik  ");
  EXPECT_EQ(boot["versionText"], "v1.2.3");
  EXPECT_EQ(boot["langCode"], "uk");
  EXPECT_EQ(boot["langCatalog"], init_lang_table());
  EXPECT_EQ(boot["mirrorActiveUrl"], "");
  EXPECT_EQ(boot["mirrorPreferredUrl"], "https://eu.example");
  EXPECT_EQ(boot["serverPanel"], true);
  EXPECT_EQ(boot["feedSeen"], (json{{"changelog", json::object()}, {"news", json::object()}}));
  EXPECT_TRUE(boot["newsFeedData"].is_null());
  EXPECT_EQ(boot["newsFeedUrl"], "");
  EXPECT_EQ(log_.out().find("Новости: запрос"), std::string::npos);  // no address, no request

  // The account link falls back to the trimmed site; the others stay as stored.
  const std::string urls = script_json(boot["urls"]);
  EXPECT_EQ(urls, R"({"account":"https://site.example","discord":"","donate":"","forum":"  https://forum.example  ",)"
                  R"("register":"","support":"","telegram":""})");
  // The mirror's URL loses its trailing slash, and its name is kept as given.
  EXPECT_EQ(boot["updateMirrors"], (json{{{"name", "EU"}, {"url", "https://eu.example"}}}));
  EXPECT_EQ(boot["showMirrorPicker"], false);

  // A second mirror is enough to show the picker.
  bundle_.update_mirrors.push_back({"RU", "https://ru.example"});
  EXPECT_EQ(build()["showMirrorPicker"], true);
  // The language code is trimmed and lowercased: " RU " gives "ru".
  EXPECT_EQ(build(" RU ")["langCode"], "ru");
}

// The news feed comes from under the update server. The changelog has its own address, which
// answers 404.
TEST_F(BootConfig, FeedsFetchedNewsFirstAndTheSeenMapsFromTheFile) {
  TestServer server;
  server.put("/u/updater/news.json", R"({"news":{"uk":[{"id":"n1"}]}})");
  bundle_.update_server_url = server.url("/u/");
  bundle_.changelog_feed_url = server.url("/nothing.json");
  dir_.write("roaming/DovrikLauncher/feed_seen.json", R"({"news":{"a":true,"b":0}})");

  const json boot = build();
  EXPECT_EQ(boot["newsFeedUrl"], server.url("/u/updater/news.json"));
  EXPECT_EQ(boot["newsFeedData"], json::parse(R"({"news":{"uk":[{"id":"n1"}]}})"));
  EXPECT_EQ(boot["changelogFeedUrl"], server.url("/nothing.json"));
  EXPECT_TRUE(boot["changelogFeedData"].is_null());
  // Only true entries survive in a seen map, stored as 1, so {"a":true,"b":0} gives {"a":1}. A
  // kind missing from the file becomes an empty object.
  EXPECT_EQ(boot["feedSeen"], (json{{"changelog", json::object()}, {"news", {{"a", 1}}}}));

  const auto requests = server.requests();
  // Exactly two requests are made, news first and then changelog, and their log lines appear in
  // the same order.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/u/updater/news.json");
  EXPECT_EQ(requests[1].path, "/nothing.json");
  const std::string out = log_.out();
  const auto news = out.find("[INFO] Новости: запрос " + server.url("/u/updater/news.json") + "\n");
  const auto changelog = out.find("[INFO] Change log: запрос " + server.url("/nothing.json") + "\n");
  ASSERT_NE(news, std::string::npos) << out;
  EXPECT_GT(changelog, news);
}

// A preview picture is used only when it would load on its own. A .JPG named file becomes
// image/jpeg, while the SVG logo gives way to the built-in PNG.
TEST_F(BootConfig, PreviewPicturesReplaceTheBuiltInOnesWhenUsable) {
  background_ = dir_.write("bg.JPG", "jpeg").string();
  logo_ = dir_.write("logo.svg", "<svg/>").string();
  const json boot = build();
  EXPECT_EQ(boot["backgroundDataUrl"], "data:image/jpeg;base64,anBlZw==");
  EXPECT_EQ(boot["logoDataUrl"], *encode_data_url(builtin_logo_png(), "image/png"));
}

}  // namespace
}  // namespace launcher
