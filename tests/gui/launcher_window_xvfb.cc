// The launcher's window and web view for real, under Xvfb (run by
// tests/gui/window_run): the launcher built as players get it, in preview
// mode with a probe page that reports what the host gives it (boot
// configuration, patches, its own fetches) back through the page commands,
// which the host writes to "feed_seen.json"; and with the page it carries,
// followed by a script that reports the page's layout the same way, or by
// the focus probe (focus_probe.html), which reports where the focus is, and
// screenshots show it with its ring or without.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/focus_report.h"
#include "support/launcher_run.h"
#include "support/process_stat.h"
#include "support/screen.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "support/wait.h"
#include "support/x11_window.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::farthest_from;
using testing::FocusSeen;
using testing::kNoRing;
using testing::kRingShown;
using testing::LauncherRun;
using testing::page_box;
using testing::PageBox;
using testing::PageButton;
using testing::TestServer;
using testing::XServer;

constexpr auto kHang = std::chrono::seconds(60);  // only a hang trips it
// The main loop's turn with a drag command that has come round: the move it
// begins (or refuses to begin) is under way long before this on the busiest
// machine.
constexpr auto kDragTurn = std::chrono::seconds(2);

// A page that hands everything it sees to the host as seen-state keys.
std::string probe_page(const std::string& version, const std::string& extra_markup = "") {
  std::string page = R"(<!doctype html><html><head><meta charset="utf-8"><title>probe</title>
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data: http:; connect-src http: https:">
<style>html,body{margin:0;height:100%;background:#203040}</style></head><body>@EXTRA@<script>
(function () {
  var version = '@VERSION@', records = {}, count = 0, booted = null;
  function send(message) { if (window.ipc) window.ipc.postMessage(JSON.stringify(message)); }
  function record(kind, value) {
    records[JSON.stringify([version, count++, kind, value])] = 1;
    send({cmd: 'feed_seen_save', payload: {news: records}});
  }
  function fetchText(url, kind) {
    fetch(url, {cache: 'no-store'}).then(function (r) { return r.text(); })
      .then(function (t) { record(kind, 'ok ' + t); }, function () { record(kind, 'refused'); });
  }
  window.LauncherUI = {
    boot: function (cfg) {
      booted = cfg;
      record('boot', {projectTitle: cfg.projectTitle, versionText: cfg.versionText, langCode: cfg.langCode,
        background: String(cfg.backgroundDataUrl).slice(0, 23), logo: String(cfg.logoDataUrl).slice(0, 22),
        english: !!(cfg.langCatalog && cfg.langCatalog.en), newsFeedUrl: cfg.newsFeedUrl, newsFeedData: cfg.newsFeedData,
        updateMirrors: cfg.updateMirrors, showMirrorPicker: cfg.showMirrorPicker, serverPanel: cfg.serverPanel,
        account: cfg.urls.account});
      if (cfg.newsFeedUrl && cfg.newsFeedData === null) {
        fetchText(cfg.newsFeedUrl, 'feed');
        fetchText(cfg.newsFeedUrl.replace('news.json', 'other.json'), 'other');
      }
      if (cfg.changelogFeedUrl) {
        fetchText(cfg.changelogFeedUrl, 'changelog');
        fetchText(cfg.changelogFeedUrl.replace('changelog.json', 'open.json'), 'open');
      }
    },
    applyPatch: function (p) { record('patch', p); }
  };
  document.addEventListener('mousedown', function (e) {
    if (e.button === 0) { send({cmd: 'start_drag'}); record('pressed', e.button); }
  }, true);
  document.addEventListener('keydown', function (e) {
    if (e.key === 'q') send({cmd: 'exit'});
    if (e.key === 'd') { for (var i = 0; i < 200; ++i) send({cmd: 'start_drag'}); record('unpressed', i); }
    if (e.key === 'u') send({cmd: 'set_language', code: 'uk'});
    if (e.key === 'n') location.href = booted.newsFeedUrl.replace('news.json', 'away.html');
    if (e.key === 'w') window.open(booted.newsFeedUrl.replace('news.json', 'popup.html'));
  });
  record('loaded', location.href);
})();
</script></body></html>)";
  page.replace(page.find("@EXTRA@"), 7, extra_markup);
  page.replace(page.find("@VERSION@"), 9, version);
  return page;
}

// The page the program carries, followed by a script that reports, once the
// page has its boot and the featured servers, where the controls a player
// must always reach were laid out, whether each is the topmost element where
// a click at its centre lands, the boxes of the featured-server rows, and
// the cards and lines of the feed columns.
std::string page_with_layout_report(const std::string& version) {
  std::string page = testing::read_file(LAUNCHER_PAGE_FILE);
  std::string report = R"(<script>
(function () {
  var ui = window.LauncherUI, booted = false, servers = false, sent = false;
  function box(el) {
    if (!el || !el.getClientRects().length) return null;
    var r = el.getBoundingClientRect();
    return {x: r.left, y: r.top, w: r.width, h: r.height};
  }
  function control(selector) {
    var el = document.querySelector(selector), b = box(el);
    if (b) {
      var hit = document.elementFromPoint(b.x + b.w / 2, b.y + b.h / 2);
      b.hit = !!hit && el.contains(hit);
    }
    return b;
  }
  function measure() {
    var out = {width: window.innerWidth, height: window.innerHeight, controls: {}, rows: [], feeds: {}};
    ['#win-minimize', '#win-close', '#btn-play-game', '#update-game-btn'].forEach(function (s) { out.controls[s] = control(s); });
    Array.prototype.forEach.call(document.querySelectorAll('.mmorpg-server-row'), function (row) {
      out.rows.push({row: box(row), title: box(row.querySelector('.mmorpg-server-row__title')),
        badge: box(row.querySelector('.mmorpg-server-row__badge'))});
    });
    ['news', 'changelog'].forEach(function (kind) {
      var box = document.getElementById(kind + '-container');
      out.feeds[kind] = {cards: box.querySelectorAll('[data-feed-fpid]').length, lines: box.querySelectorAll('li, br').length};
    });
    var news = {};
    news[JSON.stringify(['@VERSION@', 0, 'layout', out])] = 1;
    window.ipc.postMessage(JSON.stringify({cmd: 'feed_seen_save', payload: {news: news, changelog: {}}}));
  }
  function report() {
    if (sent || !booted || !servers) return;
    sent = true;
    document.fonts.ready.then(function () {
      requestAnimationFrame(function () { requestAnimationFrame(measure); });
    });
  }
  var boot = ui.boot, applyPatch = ui.applyPatch;
  ui.boot = function (cfg) { boot(cfg); booted = true; report(); };
  ui.applyPatch = function (p) {
    applyPatch(p);
    if (p && p.homeHeroServers) { servers = true; report(); }
  };
})();
</script>
)";
  report.replace(report.find("@VERSION@"), 9, version);
  const auto body_end = page.rfind("</body>");
  page.insert(body_end == std::string::npos ? page.size() : body_end, report);
  return page;
}

bool overlap(const PageBox& a, const PageBox& b) {
  return std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x) > 0.5 &&
         std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y) > 0.5;
}

struct Record {
  std::string version;
  int order = 0;
  std::string kind;
  json value;
};

void run_command(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

class LauncherWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.connected()) << "no X server: run under xvfb-run (tests/gui/window_run)";
    // tests/gui/window_run starts one for the drags: the window manager then
    // moves the window, not GTK's own emulation of a move.
    if (const char* manager = std::getenv("LAUNCHER_TEST_WINDOW_MANAGER"); manager != nullptr && *manager != '\0') {
      ASSERT_TRUE(x_.wait_for_window_manager("_NET_WM_MOVERESIZE")) << manager << " does not run";
    }
    server_.put("/news.json", R"([{"id":"n1","title":"Hello"}])");
    server_.put("/other.json", R"({"private":true})");
    server_.put("/en/api/home-hero-servers", R"({"servers":[{"title":"EN"}]})");
    server_.put("/uk/api/home-hero-servers", R"({"servers":[{"title":"UK"}]})");
  }

  // Preview mode: the bundle from `bundle_toml`, the page from `page`, or
  // the built-in page (nothing watched) when `page` is empty.
  void start(const std::string& bundle_toml, const std::string& page,
             std::map<std::string, std::string> env = {}) {
    write(root_.path() / "work/probe.toml", bundle_toml);
    std::error_code ignored;
    fs::remove(page_path(), ignored);
    if (!page.empty()) write(page_path(), page);
    run_ = std::make_unique<LauncherRun>(LauncherRun::Options{
        .binary = LAUNCHER_BINARY, .root = root_.path(), .args = {"--preview", "probe.toml"}, .env = std::move(env)});
    ASSERT_TRUE(run_->started());
  }

  std::string bundle(const std::string& title, const std::string& extra = "") {
    return "project_name = \"" + title + "\"\nupdater_version = \"9.8.7\"\n" + "site_url = \"" +
           server_.base_url() + "/\"\nhome_hero_servers_url = \"\"\nnews_feed_url = \"" + server_.url("/news.json") +
           "\"\n" + extra;
  }

  [[nodiscard]] fs::path page_path() const { return root_.path() / "work/frontend/user/user-index.html"; }
  [[nodiscard]] fs::path user_file(const std::string& name) const {
    return root_.path() / "home/.config/DovrikLauncher" / name;
  }

  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  // What the probe page has reported so far, in its order.
  std::vector<Record> records() const {
    std::ifstream in(user_file("feed_seen.json"));
    std::vector<Record> out;
    const json state = json::parse(in, nullptr, false);
    if (!state.is_object() || !state.contains("news")) return out;
    for (const auto& [key, value] : state["news"].items()) {
      const json entry = json::parse(key, nullptr, false);
      if (entry.is_array() && entry.size() == 4) {
        out.push_back({entry[0].get<std::string>(), entry[1].get<int>(), entry[2].get<std::string>(), entry[3]});
      }
    }
    std::sort(out.begin(), out.end(), [](const Record& a, const Record& b) { return a.order < b.order; });
    return out;
  }

  // The first record of `kind` (and `version`) once the page has sent it.
  std::optional<Record> wait_for_record(const std::string& kind, const std::string& version = "v1",
                                        const std::function<bool(const json&)>& matches = nullptr) const {
    const auto deadline = std::chrono::steady_clock::now() + kHang;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& record : records()) {
        if (record.kind == kind && record.version == version && (!matches || matches(record.value))) return record;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  // The window's place once it has stopped moving.
  testing::XRect settled_rect(unsigned long window) {
    const auto deadline = std::chrono::steady_clock::now() + kHang;
    testing::XRect now = x_.rect(window);
    for (testing::XRect last{}; !(now == last) && std::chrono::steady_clock::now() < deadline;) {
      last = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      now = x_.rect(window);
    }
    return now;
  }

  unsigned long shown_window(const std::string& title) {
    const auto window = x_.wait_for_window(title);
    EXPECT_TRUE(window) << run_->out() << run_->err();
    if (!window) return 0;
    const auto deadline = std::chrono::steady_clock::now() + kHang;
    while (!x_.is_viewable(*window) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(x_.is_viewable(*window));
    return *window;
  }


  XServer x_;
  TestServer server_;
  testing::TempDir root_;
  std::unique_ptr<LauncherRun> run_;
};

TEST_F(LauncherWindow, HiddenUntilThePageHasLoadedThenShownWithItsAttributes) {
  testing::Fault slow;
  slow.chunk_delay = std::chrono::milliseconds(1500);
  server_.set_fault("/slow.png", slow);
  server_.put("/slow.png", "not really a picture");
  start(bundle("Probe Hidden", "window_width = 0\nwindow_height = 0\n[[update_mirrors]]\nname = \"EU\"\n"
                               "url = \"https://eu.example/\"\n[[update_mirrors]]\nname = \"RU\"\nurl = \"https://ru.example\"\n"),
        probe_page("v1", "<img src=\"" + server_.url("/slow.png") + "\">"));

  // The page is still loading its picture: the window exists, unmapped.
  const auto deadline = std::chrono::steady_clock::now() + kHang;
  while (server_.request_count("/slow.png") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto window = x_.find_window("Probe Hidden");
  ASSERT_TRUE(window) << run_->out();
  EXPECT_FALSE(x_.is_viewable(*window));

  ASSERT_EQ(shown_window("Probe Hidden"), *window);
  const testing::XRect rect = x_.rect(*window);
  EXPECT_EQ(rect.width, 400);  // the floor of a 0 × 0 bundle window
  EXPECT_EQ(rect.height, 300);
  // Centred on the 1280 × 800 screen, as the position store does without a saved place.
  EXPECT_EQ(rect.x, (1280 - 400) / 2);
  EXPECT_EQ(x_.icon_size(*window), (std::pair<int, int>(64, 64)));
  EXPECT_TRUE(x_.asks_for_no_decorations(*window));
  const auto limits = x_.size_limits(*window);
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->first, limits->second);  // not resizable

  const auto boot = wait_for_record("boot");
  ASSERT_TRUE(boot) << run_->out();
  EXPECT_EQ(boot->value["projectTitle"], "Probe Hidden");
  EXPECT_EQ(boot->value["versionText"], "v9.8.7");
  EXPECT_EQ(boot->value["langCode"], "en");
  EXPECT_EQ(boot->value["background"], "data:image/jpeg;base64,");
  EXPECT_EQ(boot->value["logo"], "data:image/png;base64,");
  EXPECT_EQ(boot->value["english"], true);
  EXPECT_EQ(boot->value["newsFeedData"], json::parse(R"([{"id":"n1","title":"Hello"}])"));
  EXPECT_EQ(boot->value["showMirrorPicker"], true);
  EXPECT_EQ(boot->value["serverPanel"], true);
  EXPECT_EQ(boot->value["updateMirrors"][0], (json{{"name", "EU"}, {"url", "https://eu.example"}}));
  EXPECT_EQ(boot->value["account"], server_.base_url() + "/");
  EXPECT_EQ(wait_for_record("loaded")->order, 0);  // the page ran before its boot

  // The featured servers answered before the page was ready; their patch
  // follows the boot.
  const auto servers = wait_for_record("patch", "v1", [](const json& p) { return p.contains("homeHeroServers"); });
  ASSERT_TRUE(servers);
  EXPECT_EQ(servers->value["homeHeroServers"]["servers"][0]["title"], "EN");
  EXPECT_GT(servers->order, boot->order);
  testing::keep_screenshot("probe-window");
}

TEST_F(LauncherWindow, ThePageFetchesAPlainJsonFeedButNothingElseCrossOrigin) {
  testing::Fault first_fails;
  first_fails.fail_first = 1;
  server_.set_fault("/news.json", first_fails);  // the host's own fetch gets no data
  start(bundle("Probe Feeds"), probe_page("v1"));
  shown_window("Probe Feeds");
  const auto boot = wait_for_record("boot");
  ASSERT_TRUE(boot);
  EXPECT_TRUE(boot->value["newsFeedData"].is_null());
  EXPECT_NE(run_->out().find("[WARN] Новости: " + server_.url("/news.json") + " — HTTP 500 Internal Server Error"),
            std::string::npos)
      << run_->out();

  const auto feed = wait_for_record("feed");
  ASSERT_TRUE(feed);
  EXPECT_EQ(feed->value, std::string("ok ") + R"([{"id":"n1","title":"Hello"}])");
  const auto other = wait_for_record("other");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->value, "refused");
  // The host's request and the page's own, answered as a plain file host
  // answers: without any cross-origin header.
  EXPECT_EQ(server_.request_count("/news.json"), 2);
}

TEST_F(LauncherWindow, ThePageReachesOnlyTheFeedItHasNoDataForEvenOnServersOpenToAll) {
  testing::Fault first_fails;
  first_fails.fail_first = 1;
  server_.set_fault("/news.json", first_fails);  // the page fetches this one itself
  testing::Fault open_to_all;
  open_to_all.headers = {{"Access-Control-Allow-Origin", "*"}};
  server_.put("/changelog.json", R"([{"id":"c1"}])");  // the host has its data
  server_.put("/open.json", R"({"private":true})");
  server_.set_fault("/changelog.json", open_to_all);
  server_.set_fault("/open.json", open_to_all);
  start(bundle("Probe Policy", "changelog_feed_url = \"" + server_.url("/changelog.json") + "\"\n"),
        probe_page("v1"));
  shown_window("Probe Policy");

  // The same for a preview page loaded again from its file.
  for (const std::string version : {"v1", "v2"}) {
    SCOPED_TRACE(version);
    if (version == "v2") {
      write(page_path(), probe_page(version));
      fs::last_write_time(page_path(), fs::last_write_time(page_path()) + std::chrono::seconds(2));
    }
    const auto boot = wait_for_record("boot", version);
    ASSERT_TRUE(boot) << run_->out();
    EXPECT_TRUE(boot->value["newsFeedData"].is_null());
    const auto feed = wait_for_record("feed", version);
    ASSERT_TRUE(feed);
    EXPECT_EQ(feed->value, std::string("ok ") + R"([{"id":"n1","title":"Hello"}])");
    for (const char* kind : {"changelog", "open"}) {
      const auto refused = wait_for_record(kind, version);
      ASSERT_TRUE(refused) << kind;
      EXPECT_EQ(refused->value, std::string("refused")) << kind;
    }
  }
  // Refused before anything was sent.
  EXPECT_EQ(server_.request_count("/open.json"), 0);
  EXPECT_EQ(server_.request_count("/changelog.json"), 1);  // the host's own
}

TEST_F(LauncherWindow, ALanguageChangeReachesThePageAndTheFeaturedServers) {
  start(bundle("Probe Language"), probe_page("v1"));
  const unsigned long window = shown_window("Probe Language");
  ASSERT_TRUE(wait_for_record("boot"));
  run_command("xdotool windowfocus --sync " + std::to_string(window) + " key u");
  const auto patch = wait_for_record("patch", "v1", [](const json& p) { return p.contains("setLang"); });
  ASSERT_TRUE(patch) << run_->out();
  EXPECT_EQ(patch->value, (json{{"setLang", "uk"}, {"syncHeaderLang", "uk"}}));
  std::ifstream settings(user_file("launcher_settings.toml"));
  const std::string text((std::istreambuf_iterator<char>(settings)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("language = \"uk\""), std::string::npos) << text;
  const auto servers = wait_for_record("patch", "v1", [](const json& p) {
    return p.contains("homeHeroServers") && p["homeHeroServers"]["servers"][0]["title"] == "UK";
  });
  EXPECT_TRUE(servers);
}

TEST_F(LauncherWindow, ASavedPreviewPageIsLoadedAndBootedAgain) {
  start(bundle("Probe Reload"), probe_page("v1"));
  shown_window("Probe Reload");
  ASSERT_TRUE(wait_for_record("boot", "v1"));
  write(page_path(), probe_page("v2"));
  const auto later = fs::last_write_time(page_path()) + std::chrono::seconds(2);
  fs::last_write_time(page_path(), later);  // a new time even on a coarse file system
  const auto boot = wait_for_record("boot", "v2");
  ASSERT_TRUE(boot) << run_->out();
  EXPECT_EQ(boot->value["projectTitle"], "Probe Reload");
  EXPECT_NE(run_->out().find("Предпросмотр: HTML с диска " + page_path().string() +
                             " (автообновление при сохранении)"),
            std::string::npos)
      << run_->out();
}

TEST_F(LauncherWindow, DraggingThePageMovesTheWindow) {
  start(bundle("Probe Drag"), probe_page("v1"));
  const unsigned long window = shown_window("Probe Drag");
  ASSERT_TRUE(wait_for_record("boot"));
  const testing::XRect before = x_.rect(window);
  const std::string id = std::to_string(window);
  run_command("xdotool mousemove --window " + id + " 200 20 mousedown 1");
  // The move starts once the page's command has come round; until then the
  // button is only held.
  ASSERT_TRUE(wait_for_record("pressed")) << run_->out();
  std::this_thread::sleep_for(kDragTurn);
  for (int step = 1; step <= 10; ++step) {
    run_command("xdotool mousemove_relative -- 15 8");
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  run_command("xdotool mouseup 1");
  const testing::XRect after = settled_rect(window);
  EXPECT_EQ(after.x - before.x, 150);
  EXPECT_EQ(after.y - before.y, 80);
  // Saved every 14 ticks while the window lives.
  const std::string saved = "x = " + std::to_string(after.x) + "\ny = " + std::to_string(after.y) + "\n";
  const auto save_deadline = std::chrono::steady_clock::now() + kHang;
  std::string text;
  while (text != saved && std::chrono::steady_clock::now() < save_deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(user_file("launcher_window_state.toml"));
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_EQ(text, saved);
}

TEST_F(LauncherWindow, ADragNeedsTheButtonStillHeldWhenThePageAsks) {
  struct Case {
    std::string title;
    std::string input;   // xdotool commands, "@" for the window
    std::string answer;  // the probe's record once its commands have gone out
  };
  const Case cases[] = {
      // Pressed and released within a few milliseconds, as a tap on a touchpad.
      {"Probe Tap", "mousemove --window @ 200 20 click 1", "pressed"},
      // Commands with no button down at all.
      {"Probe Unpressed", "mousemove --window @ 200 20 windowfocus --sync @ key d", "unpressed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    run_.reset();
    fs::remove(user_file("feed_seen.json"));
    start(bundle(c.title), probe_page("v1"));
    const unsigned long window = shown_window(c.title);
    ASSERT_TRUE(wait_for_record("boot"));
    const testing::XRect before = x_.rect(window);
    std::string input = c.input;
    for (std::size_t at = input.find('@'); at != std::string::npos; at = input.find('@', at)) {
      input.replace(at, 1, std::to_string(window));
    }
    run_command("xdotool " + input);
    ASSERT_TRUE(wait_for_record(c.answer)) << run_->out();
    // The host has the commands; give the loop its turn with them.
    std::this_thread::sleep_for(kDragTurn);
    for (int step = 1; step <= 10; ++step) {
      run_command("xdotool mousemove_relative -- 15 8");
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    EXPECT_EQ(settled_rect(window), before);
    // Still where it was after another press, which would end a move.
    run_command("xdotool click 1");
    EXPECT_EQ(settled_rect(window), before);
  }
}

TEST_F(LauncherWindow, ThePageCannotLeaveItsDocumentNorOpenWindows) {
  // Documents that would get window.ipc if they were shown.
  server_.put("/away.html", probe_page("away"));
  server_.put("/popup.html", probe_page("popup"));
  start(bundle("Probe Stays"), probe_page("v1"));
  const unsigned long window = shown_window("Probe Stays");
  ASSERT_TRUE(wait_for_record("boot"));
  run_command("xdotool windowfocus --sync " + std::to_string(window) + " key n key w key u");
  // The probe is still the page: it gets the language patch.
  ASSERT_TRUE(wait_for_record("patch", "v1", [](const json& p) { return p.contains("setLang"); })) << run_->out();
  EXPECT_EQ(server_.request_count("/away.html"), 0);
  EXPECT_EQ(server_.request_count("/popup.html"), 0);
  for (const auto& record : records()) EXPECT_EQ(record.version, "v1");
}

TEST_F(LauncherWindow, TheCloseCommandAndTheExitButtonEndTheProcessWithCodeZero) {
  for (const bool by_page : {false, true}) {
    run_.reset();
    const std::string title = by_page ? "Probe Exit" : "Probe Close";
    start(bundle(title), probe_page("v1"));
    const unsigned long window = shown_window(title);
    ASSERT_TRUE(wait_for_record("boot"));
    fs::remove(user_file("launcher_window_state.toml"));
    if (by_page) {
      run_command("xdotool windowfocus --sync " + std::to_string(window) + " key q");
    } else {
      x_.request_close(window);
    }
    EXPECT_EQ(run_->wait_for_exit(kHang), 0) << run_->out() << run_->err();
    // The place is saved on the way out.
    EXPECT_TRUE(fs::exists(user_file("launcher_window_state.toml"))) << title;
  }
}

long resident_kib(pid_t pid) { return testing::status_kib(pid, "VmRSS"); }

// The feeds are parsed before the window exists and handed to the page in
// its boot text; once the window shows, neither is kept. Two feeds with
// nearly as many values as a feed may hold (about 16 MB each when parsed)
// leave the launcher's own process (the web engine's aside) within 20 MB of
// what two small feeds leave; kept, they add about 32 MB, let go about 8.
TEST_F(LauncherWindow, TheFeedsAreNotKeptOnceTheWindowShows) {
  std::string large = "[";
  for (int i = 0; i < 199'990; ++i) large += fmt::format("{}\"{:07}\"", i == 0 ? "" : ",", i);
  server_.put("/large.json", large + "]");
  server_.put("/small.json", R"([{"id":"n1","title":"Hello"}])");
  std::map<std::string, long> settled_kib;
  for (const std::string feed : {"small", "large", "small", "large"}) {
    SCOPED_TRACE(feed);
    const std::string title = "Probe Memory " + feed;
    start("project_name = \"" + title + "\"\nsite_url = \"" + server_.base_url() + "\"\nnews_feed_url = \"" +
              server_.url("/" + feed + ".json") + "\"\nchangelog_feed_url = \"" + server_.url("/" + feed + ".json") +
              "\"\n",
          "");
    const unsigned long window = shown_window(title);
    ASSERT_NE(window, 0u);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    long least = resident_kib(run_->pid());
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      least = std::min(least, resident_kib(run_->pid()));
    }
    if (!settled_kib.contains(feed) || least < settled_kib[feed]) settled_kib[feed] = least;
    x_.request_close(window);
    ASSERT_EQ(run_->wait_for_exit(kHang), 0);
    EXPECT_EQ(run_->out().find("[WARN] Новости"), std::string::npos) << run_->out();
  }
  EXPECT_LT(settled_kib["large"] - settled_kib["small"], 20 * 1024)
      << "small feeds: " << settled_kib["small"] << " KiB, large feeds: " << settled_kib["large"] << " KiB";
}

// Every link button the header can show, as a project's bundle gives them.
constexpr const char* kAllLinks =
    "[links]\nregister = \"https://example.test/register\"\nforum = \"https://example.test/forum\"\n"
    "support = \"https://example.test/support\"\ndonate = \"https://example.test/donate\"\n"
    "telegram = \"https://example.test/telegram\"\ndiscord = \"https://example.test/discord\"\n";

// The bundle may ask for the smallest window the launcher opens: its page
// still shows the window buttons, "Play" and "Update game" inside the window,
// apart and on top, featured servers with long words keep their titles
// readable, and the page's own close button ends the launcher.
TEST_F(LauncherWindow, TheSmallestWindowsKeepTheControlsInReachAndCloseFromThePage) {
  const std::string word = "Сверхдлиннаяпроверкацелостностифайловбезединогопробела-Extravaganza";
  const json servers = {{"rows", json::array({
      {{"href", "https://example.test/a"}, {"status", "MAIN"}, {"status_label", "Main"},
       {"display", {{"single_label", word}}}},
      {{"href", "https://example.test/b"}, {"status", "NEW"}, {"status_label", word},
       {"display", {{"name", "Nova"}, {"rate", word}}}, {"secondaries", json::array({{{"type", "lang"}, {"text", word}}})}},
  })}};
  server_.put("/en/api/home-hero-servers", servers.dump());
  for (const auto& [width, height] : {std::pair{400, 300}, std::pair{640, 400}}) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    SCOPED_TRACE(size);
    run_.reset();
    fs::remove(user_file("feed_seen.json"));
    fs::remove(user_file("launcher_window_state.toml"));  // each window opens centred
    const std::string title = "Probe Small " + size;
    start(bundle(title, "window_width = " + std::to_string(width) + "\nwindow_height = " + std::to_string(height) +
                            "\n" + kAllLinks),
          page_with_layout_report(size));
    const unsigned long window = shown_window(title);
    const testing::XRect rect = x_.rect(window);
    ASSERT_EQ(rect.width, width);
    ASSERT_EQ(rect.height, height);
    const auto layout = wait_for_record("layout", size);
    ASSERT_TRUE(layout) << run_->out();
    const json& report = layout->value;
    EXPECT_EQ(report["width"], width);  // the page fills the window
    EXPECT_EQ(report["height"], height);

    std::map<std::string, PageBox> controls;
    for (const char* selector : {"#win-minimize", "#win-close", "#btn-play-game", "#update-game-btn"}) {
      const auto box = page_box(report["controls"][selector]);
      if (!box) {
        ADD_FAILURE() << selector << " is not shown";
        continue;
      }
      EXPECT_TRUE(box->x >= -0.5 && box->y >= -0.5 && box->x + box->width <= width + 0.5 &&
                  box->y + box->height <= height + 0.5)
          << selector << " leaves the window: " << report["controls"][selector];
      EXPECT_TRUE(box->hit) << selector << " is covered where a click lands";
      for (const auto& [other, other_box] : controls) {
        EXPECT_FALSE(overlap(*box, other_box)) << selector << " overlaps " << other;
      }
      controls[selector] = *box;
    }
    ASSERT_EQ(report["rows"].size(), 2U);
    for (const auto& row : report["rows"]) {
      const auto box = page_box(row["row"]);
      const auto title_box = page_box(row["title"]);
      const auto badge = page_box(row["badge"]);
      ASSERT_TRUE(box && title_box && badge) << row;
      EXPECT_GE(title_box->width, box->width / 3) << "a long word squeezes the title: " << row;
      EXPECT_LE(badge->x + badge->width, box->x + box->width + 0.5) << "the badge leaves its row: " << row;
    }

    // The window shows them where the page laid them out.
    testing::keep_screenshot("small-window-" + size);
    for (const auto& [button, selector] : {std::pair{PageButton::Play, "#btn-play-game"},
                                           std::pair{PageButton::UpdateGame, "#update-game-btn"}}) {
      const auto seen = testing::wait_for_page_button_box(button, rect);
      ASSERT_TRUE(seen) << selector << " is not to be seen in small-window-" << size << ".png";
      const PageBox painted{double(seen->x), double(seen->y), double(seen->width), double(seen->height), true};
      EXPECT_TRUE(overlap(painted, controls[selector])) << selector << " is painted elsewhere";
    }

    // A click on the page's close button ends the launcher.
    ASSERT_TRUE(controls.contains("#win-close"));
    const PageBox& close = controls["#win-close"];
    ASSERT_TRUE(testing::click_in_window(
        window, {int(close.x + close.width / 2), int(close.y + close.height / 2)}));
    EXPECT_EQ(run_->wait_for_exit(kHang), 0) << run_->out() << run_->err();
  }
}

// An endless feed ends in the column's load error: one the host refused
// for its length after a few MiB is not tried again by the page (it makes
// no request); one that failed otherwise for the host is fetched by the
// page, which in the real web view gives it up too while it arrives.
TEST_F(LauncherWindow, AnEndlessFeedEndsInTheLoadErrorAfterAFewMiB) {
  std::string page = testing::read_file(LAUNCHER_PAGE_FILE);
  const std::string report = R"(<script>
(function () {
  var timer = setInterval(function () {
    var news = document.querySelector('#news-container');
    if (!news || !news.textContent || news.querySelector('.feed-state--loading')) return;
    clearInterval(timer);
    var seen = {};
    seen[JSON.stringify(['v1', 0, 'news', news.textContent])] = 1;
    window.ipc.postMessage(JSON.stringify({cmd: 'feed_seen_save', payload: {news: seen, changelog: {}}}));
  }, 50);
})();
</script>
)";
  page.insert(page.rfind("</body>"), report);
  const json lang = json::parse(testing::read_file(LAUNCHER_LANG_FILE));
  struct Case {
    std::string name;
    int host_answer;  // 200: the endless feed, else this status
    int requests;
    bool host_bound;  // only the host reads it, to its bound
  };
  for (const Case& c :
       {Case{"too long for the host", 200, 1, true}, Case{"an error for the host", 500, 2, false}}) {
    SCOPED_TRACE(c.name);
    const std::string path = "/endless-" + std::to_string(c.host_answer) + ".json";
    testing::Fault endless;
    endless.endless_tail = R"({"id":"n","title":"endless"},)";
    // A fast line (at most 32 MiB/s): over plain loopback the web engine
    // takes in hundreds of MiB a second, so what it reads before a cancelled
    // fetch lets go would measure the machine rather than the page.
    endless.chunk_delay = std::chrono::milliseconds(2);
    endless.fail_first = c.host_answer == 200 ? 0 : 1;
    endless.fail_status = c.host_answer;
    server_.set_fault(path, endless);
    server_.put(path, "[");
    run_.reset();
    fs::remove(user_file("feed_seen.json"));
    start("project_name = \"Probe Endless Feed\"\nsite_url = \"" + server_.base_url() +
              "/\"\nhome_hero_servers_url = \"\"\nnews_feed_url = \"" + server_.url(path) + "\"\n",
          page);
    const unsigned long window = shown_window("Probe Endless Feed");
    const auto shown = wait_for_record("news");
    ASSERT_TRUE(shown) << run_->out();
    bool load_error = false;
    for (const auto& [language, texts] : lang.items()) {
      load_error = load_error || shown->value == texts.value("newsLoadErrorTitle", std::string()) +
                                                     texts.value("newsLoadErrorText", std::string());
    }
    EXPECT_TRUE(load_error) << shown->value;
    // The host stops reading at its bound. The page's own fetch is cancelled
    // at the page's bound too (the page suite checks what it reads), but the
    // web engine reads on for a while after the cancel: a second or two on
    // an idle machine, minutes beside a parallel build (seen: 3.7 GB at 20
    // MiB/s), which measures the engine and the machine, not the page.
    // Only the host's own figure is judged; the engine's is shown: what it
    // read up to the load error, and what it read on in the second after.
    const auto mib = [](std::uint64_t bytes) { return fmt::format("{:.1f} MiB", double(bytes) / (1 << 20)); };
    std::uint64_t sent = server_.endless_bytes_sent(path);
    if (c.host_bound) {
      const auto deadline = std::chrono::steady_clock::now() + kHang;
      for (std::uint64_t last = ~std::uint64_t{0}; sent != last && std::chrono::steady_clock::now() < deadline;) {
        last = sent;
        std::this_thread::sleep_for(std::chrono::seconds(1));
        sent = server_.endless_bytes_sent(path);
      }
      EXPECT_LT(sent, 64u << 20) << "bytes of an endless feed sent to the launcher";
      std::cout << c.name << ": " << mib(sent) << " of the endless feed sent\n";
    } else {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const std::uint64_t later = server_.endless_bytes_sent(path);
      std::cout << c.name << ": " << mib(sent) << " of the endless feed sent up to the page's load error, "
                << mib(later - sent) << " more in the second after it\n";
    }
    EXPECT_EQ(server_.request_count(path), c.requests);
    x_.request_close(window);
    EXPECT_EQ(run_->wait_for_exit(kHang), 0);
  }
}

// About the longest changelog a feed may carry, one entry of 680,000 lines
// (2 MB of the 2 MiB the host reads, 7 values): the page lays the window out at once with
// its controls on top, showing the entry's first lines, the web engine is
// back near idle within seconds, and the page's own close control ends the
// launcher. The page that rendered every line kept the web engine busy for
// minutes with a blank window.
TEST_F(LauncherWindow, TheLongestChangelogLeavesTheWindowUsableAndTheWebEngineIdle) {
  std::string body;
  for (int i = 0; i < 680'000; ++i) body += "x\\n";
  const std::string feed =
      R"([{"id":"long","date":"2025-03-10","title":"Long","body":")" + body + R"(","footer":"The end"}])";
  ASSERT_LE(feed.size(), std::size_t{2} << 20);
  server_.put("/changelog.json", feed);
  const std::string title = "Probe Long Changelog";
  // A window that fits the 1280 × 800 screen, its close control in view.
  start(bundle(title, "window_width = 1000\nwindow_height = 640\nchangelog_feed_url = \"" +
                          server_.url("/changelog.json") + "\"\n"),
        page_with_layout_report("long"));
  const unsigned long window = shown_window(title);
  ASSERT_NE(window, 0u);
  const auto layout = wait_for_record("layout", "long");
  ASSERT_TRUE(layout) << "the page never laid itself out\n" << run_->out();
  EXPECT_EQ(run_->out().find("[WARN] Новости"), std::string::npos) << run_->out();  // the host handed it over
  EXPECT_EQ(layout->value["feeds"]["changelog"], (json{{"cards", 1}, {"lines", 101}}));
  const auto close = page_box(layout->value["controls"]["#win-close"]);
  ASSERT_TRUE(close) << layout->value;
  EXPECT_TRUE(close->hit);
  EXPECT_TRUE(page_box(layout->value["controls"]["#btn-play-game"]).value_or(PageBox{}).hit) << layout->value;

  // The web engine's own processes: busy for a moment while they lay the
  // page out, then as a page with a normal feed leaves them (about 20 % of
  // a core here, for the pulsing unread badges). A page still at work keeps
  // at least one core busy.
  std::vector<pid_t> web;
  for (const auto& child : testing::child_processes(run_->pid())) {
    if (child.name.starts_with("WebKitWebProc")) web.push_back(child.pid);
  }
  ASSERT_FALSE(web.empty()) << "no web engine process under the launcher";
  const auto busy = [&web] {
    double seconds = 0;
    for (const pid_t pid : web) seconds += testing::cpu_seconds(pid);
    return seconds;
  };
  constexpr auto kWatch = std::chrono::seconds(3);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double before = busy();
  std::this_thread::sleep_for(kWatch);
  const double share = (busy() - before) / std::chrono::duration<double>(kWatch).count();
  std::cout << "web engine after the window showed: " << share * 100 << " % of a core\n";
  EXPECT_LT(share, 0.75) << "the web engine is still busy";
  testing::keep_screenshot("long-changelog");

  ASSERT_TRUE(testing::click_in_window(window, {int(close->x + close->width / 2), int(close->y + close->height / 2)}));
  EXPECT_EQ(run_->wait_for_exit(kHang), 0) << run_->out() << run_->err();
}

TEST_F(LauncherWindow, EverythingItWritesStaysInItsOwnFolders) {
  start(bundle("Probe Files"), probe_page("v1"));
  const unsigned long window = shown_window("Probe Files");
  ASSERT_TRUE(wait_for_record("boot"));
  x_.request_close(window);
  ASSERT_EQ(run_->wait_for_exit(kHang), 0);
  std::vector<std::string> outside;
  const fs::path home = run_->home();
  for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator(); ++it) {
    const std::string relative = fs::relative(it->path(), home).string();
    const bool own = relative.starts_with(".config/DovrikLauncher") || relative.starts_with(".local/share/DovrikLauncher");
    const bool folder_on_the_way = it->is_directory() && (relative == ".config" || relative == ".local" ||
                                                          relative == ".local/share" || relative == ".cache");
    // dconf keeps its shared-memory marker for every GTK program.
    const bool desktop_settings = relative.starts_with(".cache/dconf");
    if (!own && !folder_on_the_way && !desktop_settings) outside.push_back(relative);
  }
  EXPECT_EQ(outside, std::vector<std::string>{});
  EXPECT_TRUE(fs::is_directory(home / ".local/share/DovrikLauncher/WebView2"));
}

// The page the program carries, followed by the focus probe.
std::string page_with_focus_report() {
  std::string page = testing::read_file(LAUNCHER_PAGE_FILE);
  page.insert(page.rfind("</body>"), testing::read_file(FOCUS_PROBE_FILE));
  return page;
}

// The launcher with the page it carries and the focus probe, driven with
// xdotool.
class FocusRing : public LauncherWindow {
 protected:
  using Seen = FocusSeen;

  void open(const std::string& title, const std::string& extra) {
    // A desktop without a browser: every link fails to open.
    const fs::path no_desktop = root_.path() / "no-desktop";
    fs::create_directories(no_desktop);
    start(bundle(title, extra), page_with_focus_report(),
          {{"XDG_DATA_DIRS", no_desktop.string()}, {"XDG_CONFIG_DIRS", no_desktop.string()}});
    window_ = shown_window(title);
    reports_.emplace(user_file("feed_seen.json"), x_.rect(window_));
  }

  // The first report after the last one seen that `matches` (anything when
  // null), once a screenshot shows it.
  std::optional<Seen> next(const std::function<bool(const json&)>& matches) { return reports_->next(matches); }
  std::optional<Seen> focus_on(const std::string& name) { return reports_->focus_on(name); }

  void keys(const std::string& keys) {
    run_command("xdotool windowfocus --sync " + std::to_string(window_) + " key " + keys);
  }
  void click(const json& box) {
    const auto b = page_box(box);
    ASSERT_TRUE(b) << "not shown: " << box;
    ASSERT_TRUE(testing::click_in_window(window_, {int(b->x + b->width / 2), int(b->y + b->height / 2)}));
  }

  // How much of a ring the focused control shows in `now` against `before`.
  double ring(const Seen& now, const Seen& before) const { return reports_->ring(now, before); }
  // How much of one `box` shows in `now` against `before`.
  double ring_around(const json& box, const Seen& now, const Seen& before) const {
    return testing::new_ring(now.shot, before.shot, reports_->window(), page_box(box).value_or(PageBox{}));
  }

  unsigned long window_ = 0;
  std::optional<testing::FocusReports> reports_;
};

constexpr const char* kTwoMirrors =
    "[[update_mirrors]]\nname = \"EU\"\nurl = \"https://eu.example/\"\n"
    "[[update_mirrors]]\nname = \"RU\"\nurl = \"https://ru.example/\"\n";

// Opened with a mouse click, each dialog shows the focus ring on the control
// the keyboard moves it to, Tab round the dialog and Shift+Tab back round
// it included (from its last control to its first and from its first to its
// last), and gives it back with its ring on Escape. The click itself shows
// none but on a text field, which shows its ring wherever its focus came
// from.
TEST_F(FocusRing, EveryControlOfADialogOpenedWithTheMouseShowsItsRingWhenTheKeyboardReachesIt) {
  struct Case {
    const char* name;
    const char* opener;  // clicked
    const char* dialog;
    const char* first;  // the focus once it is open
    bool first_rings;
    std::vector<std::string> tabs;  // the focus after each Tab, round to `first`; Shift+Tab goes back
    const char* clicked;            // a control then clicked, which keeps the dialog open
    const char* back;               // the focus once Escape has closed it
  };
  const Case cases[] = {
      {"the settings", "#settings-btn-launcher", "settings-modal", "#setting-max-concurrent-downloads", true,
       {"#setting-archive-in-appdata", "#open-appdata-archive-link", "#lang-switcher", "#cancel-settings-btn",
        "#save-settings-btn", "#close-modal-btn", "#setting-max-concurrent-downloads"},
       "#setting-archive-in-appdata", "#settings-btn-launcher"},
      {"the link failure", ".forumLink", "app-modal", "#app-modal-primary", false,
       {"#app-modal-close", "#app-modal-primary"}, nullptr, "button.header-link.forumLink"},
      {"the download-server picker", "#mirror-server-btn", "mirror-picker-modal",
       "#mirror-picker-list button:nth-child(1)", false,
       {"#mirror-picker-list button:nth-child(2)", "#mirror-picker-list button:nth-child(3)", "#mirror-picker-dismiss",
        "#mirror-picker-close", "#mirror-picker-list button:nth-child(1)"},
       nullptr, "#mirror-server-btn"},
  };
  open("Probe Focus", std::string("window_width = 1000\nwindow_height = 640\n") + kTwoMirrors +
                          "[links]\nforum = \"https://example.test/forum\"\n");
  ASSERT_NE(window_, 0u);
  const auto booted = next(nullptr);
  ASSERT_TRUE(booted) << run_->out();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    click(booted->page["boxes"][c.opener]);
    std::vector<Seen> seen;
    auto opened = next([&](const json& page) { return page["dialog"] == c.dialog && page["focus"] == c.first; });
    ASSERT_TRUE(opened) << run_->out();
    seen.push_back(std::move(*opened));
    for (const auto& name : c.tabs) {
      keys("Tab");
      auto stop = focus_on(name);
      ASSERT_TRUE(stop) << "Tab did not reach " << name;
      seen.push_back(std::move(*stop));
    }
    // Shift+Tab goes the same way back, round to `first`.
    std::vector<Seen> backwards;
    for (auto name = c.tabs.rbegin() + 1; name != c.tabs.rend(); ++name) {
      keys("shift+Tab");
      auto stop = focus_on(*name);
      ASSERT_TRUE(stop) << "Shift+Tab did not reach " << *name;
      backwards.push_back(std::move(*stop));
    }
    keys("shift+Tab");
    auto round = focus_on(c.first);
    ASSERT_TRUE(round) << "Shift+Tab did not reach " << c.first;
    backwards.push_back(std::move(*round));
    // Every control against a screenshot where the focus was elsewhere.
    const double clicked_ring = ring(seen[0], farthest_from(seen, seen[0]));
    std::cout << c.name << ": " << c.first << " opened with a click: " << clicked_ring << "\n";
    if (c.first_rings) {
      EXPECT_GE(clicked_ring, kRingShown) << c.first << " shows no ring";
    } else {
      EXPECT_LT(clicked_ring, kNoRing) << c.first << " shows a ring after a mouse click";
    }
    for (std::size_t i = 1; i < seen.size(); ++i) {
      const double shown = ring(seen[i], farthest_from(seen, seen[i]));
      std::cout << c.name << ": Tab to " << c.tabs[i - 1] << ": " << shown << "\n";
      EXPECT_GE(shown, kRingShown) << "Tab to " << c.tabs[i - 1] << " shows no ring";
    }
    for (const Seen& stop : backwards) {
      const double shown = ring(stop, farthest_from(seen, stop));
      std::cout << c.name << ": Shift+Tab to " << stop.page["focus"] << ": " << shown << "\n";
      EXPECT_GE(shown, kRingShown) << "Shift+Tab to " << stop.page["focus"] << " shows no ring";
    }
    testing::keep_screenshot(std::string("focus-") + c.dialog);

    if (c.clicked != nullptr) {
      // Where the mouse puts the focus no ring shows, nor where it was.
      const Seen* reached = nullptr;
      for (const Seen& s : seen) {
        if (s.page["focus"] == c.clicked) reached = &s;
      }
      ASSERT_NE(reached, nullptr);
      const auto clicked_on = [&](const json& page) { return page["event"] == "mouseup" && page["focus"] == c.clicked; };
      // Twice: the second leaves the control as it was before the first.
      click(reached->page["box"]);
      ASSERT_TRUE(next(clicked_on));
      click(reached->page["box"]);
      const auto after = next(clicked_on);
      ASSERT_TRUE(after);
      const double clicked = ring_around(reached->page["box"], *after, seen[0]);
      const double left = ring_around(seen.back().page["box"], *after, seen[1]);
      std::cout << c.name << ": " << c.clicked << " clicked: " << clicked << ", " << c.first << ": " << left << "\n";
      EXPECT_LT(clicked, kNoRing) << c.clicked << " shows a ring after a mouse click";

      EXPECT_LT(left, kNoRing) << c.first << " still shows its ring";
    }

    keys("Escape");
    const auto closed = next([&](const json& page) { return page["dialog"] == "" && page["focus"] == c.back; });
    ASSERT_TRUE(closed) << "the focus did not go back to " << c.back;
    const double back = ring(*closed, seen[0]);
    std::cout << c.name << ": back on " << c.back << ": " << back << "\n";
    EXPECT_GE(back, kRingShown) << c.back << " shows no ring once Escape has closed " << c.name;
  }
  x_.request_close(window_);
  EXPECT_EQ(run_->wait_for_exit(kHang), 0);
}

// A player reads a message before answering it: far past the page's half
// second within which a key straight after the key that brought the message
// is taken for the same intent and acts on nothing.
constexpr auto kReadingPause = std::chrono::milliseconds(1500);

// In a window too narrow for the header's links, "•••" holds them in a menu.
// Opened with the mouse, Tab goes into it and the arrows through it, and
// Escape closes it and hands the focus back to "•••", each with its ring;
// the next Tab goes on to the control after "•••". The same keys pressed
// straight after the click, and in the language menu, do the same; a click
// on a trigger the keyboard left its ring on takes the ring away. An entry
// that acts (a language, a link) closes its menu and hands the focus to the
// menu's button, with its ring when the keyboard chose it, without when the
// mouse did; the message a link brings when it cannot be opened hands it
// back there on Escape, and the next Tab goes on past the button. Tab past a
// menu's last entry closes it.
TEST_F(FocusRing, TheKeyboardInTheHeaderMenuShowsWhereTheFocusIsAndEscapeOrAnEntryHandsItBack) {
  open("Probe Focus Menu", "window_width = 640\nwindow_height = 400\n" + std::string(kAllLinks));
  ASSERT_NE(window_, 0u);
  const auto booted = next(nullptr);
  ASSERT_TRUE(booted) << run_->out();
  ASSERT_NE(booted->page.value("header", "").find("header-menu"), std::string::npos) << booted->page;
  enum class Ring { Shown, None, NotMeasured };
  struct Step {
    const char* key;    // pressed, or clicked when `click` names the control
    const char* focus;  // the focus then
    const char* dialog = "";
    Ring ring = Ring::Shown;
    const char* click = nullptr;
    bool closed = false;  // every menu is closed then
  };
  constexpr const char* kMore = "#header-more-trigger";
  constexpr const char* kLanguage = "#lang-dropdown-trigger";
  constexpr const char* kFailure = "app-modal";
  constexpr const char* kFailureFirst = "#app-modal-primary";
  const struct {
    const char* name;
    const char* opener;  // clicked
    const char* menu;    // the menu that opens
    std::vector<Step> steps;
  } cases[] = {
      {"Tab and Escape", kMore, "header-more",
       {{"Tab", "button.header-link.accountLink"}, {"Tab", "button.header-link.registrationLink"},
        {"Escape", kMore}, {"Tab", kLanguage}}},
      {"the arrows", kMore, "header-more",
       {{"Tab", "button.header-link.accountLink"}, {"Down", "button.header-link.registrationLink"},
        {"Down", "button.header-link.forumLink"}, {"Up", "button.header-link.registrationLink"},
        {"End", "#social-discord"}, {"Down", "button.header-link.accountLink"}, {"Escape", kMore}}},
      {"Escape straight after the click", kMore, "header-more", {{"Escape", kMore}, {"Tab", kLanguage}}},
      {"an arrow straight after the click", kMore, "header-more",
       {{"Up", "#social-discord"}, {"Home", "button.header-link.accountLink"}, {"Escape", kMore}}},
      {"the language menu", kLanguage, "header-lang-dropdown",
       {{"Down", "#lang-dropdown-panel button:nth-child(1)"}, {"End", "#lang-dropdown-panel button:nth-child(3)"},
        {"Down", "#lang-dropdown-panel button:nth-child(1)"}, {"Escape", kLanguage}}},
      {"Escape straight after the click, language menu", kLanguage, "header-lang-dropdown", {{"Escape", kLanguage}}},
      // The dialog's own ring is the dialog test's: here the screen changes
      // all round its first control.
      {"a link chosen with Enter", kMore, "header-more",
       {{"Down", "button.header-link.accountLink"},
        {"Return", kFailureFirst, kFailure, Ring::NotMeasured},
        {"Escape", kMore},
        {"Tab", kLanguage}}},
      {"a link chosen with a click", kMore, "header-more",
       {{"click", kFailureFirst, kFailure, Ring::NotMeasured, ".forumLink"}, {"Escape", kMore}, {"Tab", kLanguage}}},
      {"a language chosen with Enter", kLanguage, "header-lang-dropdown",
       {{"Down", "#lang-dropdown-panel button:nth-child(1)"}, {"Down", "#lang-dropdown-panel button:nth-child(2)"},
        {"Return", kLanguage}, {"Tab", "#win-minimize"}}},
      {"a language chosen with a click", kLanguage, "header-lang-dropdown",
       {{"click", kLanguage, "", Ring::None, "#lang-dropdown-panel button:nth-child(3)"}}},
      {"Tab out of it", kMore, "header-more",
       {{"End", "#social-discord"}, {"Tab", kLanguage, "", Ring::Shown, nullptr, true}}},
      {"Tab out of the language menu", kLanguage, "header-lang-dropdown",
       {{"End", "#lang-dropdown-panel button:nth-child(3)"}, {"Tab", "#win-minimize", "", Ring::Shown, nullptr, true}}},
  };
  Seen latest = *booted;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    click(latest.page["boxes"][c.opener]);
    // Read once the button is up: a click on an entry next must not be
    // taken for this one.
    auto opened = next([&](const json& page) { return page["menus"] == json::array({c.menu}) && page["event"] == "mouseup"; });
    ASSERT_TRUE(opened);
    // The click shows no ring, also on a control that had the keyboard's.
    const double clicked = ring(*opened, latest);
    std::cout << c.name << ": " << c.opener << " clicked: " << clicked << "\n";
    EXPECT_LT(clicked, kNoRing) << c.opener << " shows a ring after a mouse click";
    latest = std::move(*opened);
    for (const auto& step : c.steps) {
      SCOPED_TRACE(std::string(step.key) + " to " + step.focus);
      if (latest.page.value("dialog", "") != "") std::this_thread::sleep_for(kReadingPause);
      if (step.click != nullptr) {
        click(latest.page["boxes"][step.click]);
      } else {
        keys(step.key);
      }
      // Read once the key or the button is up: the reports of the change
      // before it may still name the control it leaves the focus on. A
      // dialog comes later, with the host's answer.
      const std::string let_go = step.click != nullptr ? "mouseup" : "keyup";
      auto now = next([&](const json& page) {
        return page["focus"] == step.focus && page["dialog"] == step.dialog &&
               (*step.dialog != '\0' || page["event"] == let_go);
      });
      if (!now) {
        ADD_FAILURE() << "the focus is not on " << step.focus;
        break;
      }
      if (step.closed || std::string(step.focus) == kMore || std::string(step.focus) == kLanguage) {
        EXPECT_EQ(now->page["menus"], json::array()) << "the menu stayed open";
      }
      if (step.ring != Ring::NotMeasured) {
        const double shown = ring(*now, latest);
        std::cout << c.name << ": " << step.key << " to " << step.focus << ": " << shown << "\n";
        if (step.ring == Ring::Shown) {
          EXPECT_GE(shown, kRingShown) << step.focus << " shows no ring";
          if (shown < kRingShown) testing::keep_screenshot(std::string("focus-header-menu-no-ring-") + step.key);
        } else {
          EXPECT_LT(shown, kNoRing) << step.focus << " shows a ring after a mouse click";
        }
      }
      latest = std::move(*now);
    }
  }
  x_.request_close(window_);
  EXPECT_EQ(run_->wait_for_exit(kHang), 0);
}

// The page the program carries, followed by a script that shows, once the
// page has its boot, the notice of a refused Play in each language of the
// translation table on the status line and reports whether it reads whole
// there: every line of its text inside the line's box, nothing cut.
std::string page_with_notice_report() {
  std::string page = testing::read_file(LAUNCHER_PAGE_FILE);
  const std::string report = R"(<script>
(function () {
  var ui = window.LauncherUI, boot = ui.boot;
  function frame() { return new Promise(function (done) { requestAnimationFrame(done); }); }
  function measure(code, notice) {
    var el = document.getElementById('launcher-bottom-activity'), box = el.getBoundingClientRect();
    var range = document.createRange();
    range.selectNodeContents(el);
    var cut = Array.prototype.filter.call(range.getClientRects(), function (r) {
      return r.width > 0.5 && (r.left < box.left - 0.5 || r.right > box.right + 0.5 || r.top < box.top - 0.5 ||
        r.bottom > box.bottom + 0.5);
    }).length;
    return {lang: code, text: el.textContent === notice, cut: cut,
      overflow: el.scrollWidth > el.clientWidth + 0.5 || el.scrollHeight > el.clientHeight + 0.5,
      width: box.width, height: box.height};
  }
  ui.boot = function (cfg) {
    boot(cfg);
    var catalog = cfg.langCatalog || {}, out = [], chain = document.fonts.ready;
    Object.keys(catalog).forEach(function (code) {
      chain = chain.then(function () {
        ui.setLang(code);
        return frame().then(frame).then(function () {
          // Shown and measured in one go: the host's own status lines come in between.
          var notice = catalog[code].launcherClientStartedMomentsAgo || '';
          ui.applyPatch({statusText: notice});
          out.push(measure(code, notice));
        });
      });
    });
    chain.then(function () {
      var news = {};
      news[JSON.stringify(['v1', 0, 'notice', {width: window.innerWidth, height: window.innerHeight, langs: out}])] = 1;
      window.ipc.postMessage(JSON.stringify({cmd: 'feed_seen_save', payload: {news: news, changelog: {}}}));
    });
  };
})();
</script>
)";
  page.insert(page.rfind("</body>"), report);
  return page;
}

// The notice of a refused Play reads whole on the status line of the
// window at its default size, in every language of the translation table,
// as WebKitGTK lays it out.
TEST_F(LauncherWindow, TheNoticeOfARefusedPlayReadsWholeInEveryLanguage) {
  start(bundle("Probe Notice", "window_width = 1200\nwindow_height = 750\n"), page_with_notice_report());
  const auto window = shown_window("Probe Notice");
  ASSERT_NE(window, 0u);
  const auto record = wait_for_record("notice");
  ASSERT_TRUE(record) << run_->out();
  const json& report = record->value;
  EXPECT_EQ(report["width"], 1200);
  EXPECT_EQ(report["height"], 750);
  ASSERT_EQ(report["langs"].size(), 6u) << report;
  for (const auto& lang : report["langs"]) {
    std::cout << lang["lang"] << ": the status line " << lang["width"] << " × " << lang["height"] << "\n";
    EXPECT_EQ(lang["text"], true) << lang;
    EXPECT_EQ(lang["cut"], 0) << lang;
    EXPECT_EQ(lang["overflow"], false) << lang;
  }
  x_.request_close(window);
  EXPECT_EQ(run_->wait_for_exit(kHang), 0);
}

// A news card with a link is reached with Tab once its column is open,
// shows its ring and opens its link on Enter (on this desktop without a
// browser: the message that it could not), which gives the focus back to
// the card on Escape.
TEST_F(FocusRing, ANewsCardWithALinkIsATabStopThatActsOnEnter) {
  server_.put("/news.json", R"([{"id":"n1","title":"Hello","link":"https://example.test/news/1"}])");
  open("Probe Focus News", "window_width = 1200\nwindow_height = 750\n");
  ASSERT_NE(window_, 0u);
  const auto booted = next(nullptr);
  ASSERT_TRUE(booted) << run_->out();
  constexpr const char* kCard = "#news-container article:nth-child(1)";
  std::vector<Seen> seen;
  for (int i = 0; i < 40 && (seen.empty() || seen.back().page["focus"] != "#news-toggle-btn"); ++i) {
    keys("Tab");
    auto stop = next([](const json& page) { return page["event"] == "keyup"; });
    ASSERT_TRUE(stop);
    seen.push_back(std::move(*stop));
  }
  ASSERT_EQ(seen.back().page["focus"], "#news-toggle-btn");
  keys("Return");
  ASSERT_TRUE(next([](const json& page) { return page["event"] == "keyup"; }));
  keys("Tab");
  ASSERT_TRUE(focus_on("#changelog-toggle-btn"));
  keys("Tab");
  auto card = focus_on(kCard);
  ASSERT_TRUE(card) << "Tab did not reach the news card";
  const double shown = ring(*card, farthest_from(seen, *card));
  std::cout << "the news card: " << shown << "\n";
  EXPECT_GE(shown, kRingShown) << "the news card shows no ring";
  if (shown < kRingShown) testing::keep_screenshot("focus-news-card");
  keys("Return");
  ASSERT_TRUE(next([](const json& page) { return page["dialog"] == "app-modal"; })) << "Enter opened nothing";
  std::this_thread::sleep_for(kReadingPause);
  keys("Escape");
  ASSERT_TRUE(next([&](const json& page) { return page["dialog"] == "" && page["focus"] == kCard; }))
      << "the focus did not go back to the card";
  x_.request_close(window_);
  EXPECT_EQ(run_->wait_for_exit(kHang), 0);
}

// Outside any dialog, Tab from the window's last control goes round to its
// first and Shift+Tab from its first to its last, each with its ring, in a
// window wide enough for the header's links and in one that folds them into
// "•••": the focus never leaves the page for the window around it, which
// has nothing to take it, not even for one press. In between, the engine's
// own order stands.
struct WindowSize {
  const char* name;
  const char* title;
  int width;
  int height;
  const char* first;  // the window's first control
};

void PrintTo(const WindowSize& size, std::ostream* out) { *out << size.width << " × " << size.height; }

class FocusRoundTheWindow : public FocusRing, public ::testing::WithParamInterface<WindowSize> {};

TEST_P(FocusRoundTheWindow, TabFromTheLastControlGoesToTheFirstAndShiftTabFromTheFirstToTheLast) {
  const WindowSize& w = GetParam();
  open(w.title,
       fmt::format("window_width = {}\nwindow_height = {}\n", w.width, w.height) + kTwoMirrors + kAllLinks);
  ASSERT_NE(window_, 0u);
  const auto booted = next(nullptr);
  ASSERT_TRUE(booted) << run_->out();
  constexpr const char* kLast = "#mirror-server-btn";
  constexpr const char* kBeforeLast = "#settings-btn-launcher";
  const struct {
    const char* key;
    const char* focus;
  } steps[] = {{"Tab", w.first}, {"shift+Tab", kLast}, {"shift+Tab", kBeforeLast}, {"Tab", kLast}, {"Tab", w.first}};
  std::vector<Seen> seen;
  std::string at = booted->page.value("focus", "");
  for (const auto& step : steps) {
    keys(step.key);
    // The first report once the focus has moved; one on nothing where it
    // has left the page.
    auto now = next([&](const json& page) { return page.value("focus", "") != at; });
    const std::string from = at.empty() ? "nothing" : at;
    ASSERT_TRUE(now) << step.key << " from " << from << " moved no focus";
    ASSERT_EQ(now->page.value("focus", ""), step.focus) << step.key << " from " << from;
    at = step.focus;
    seen.push_back(std::move(*now));
  }
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const double shown = ring(seen[i], farthest_from(seen, seen[i]));
    std::cout << w.name << ": " << steps[i].key << " to " << steps[i].focus << ": " << shown << "\n";
    EXPECT_GE(shown, kRingShown) << steps[i].key << " to " << steps[i].focus << " shows no ring";
  }
  testing::keep_screenshot(std::string("focus-round-the-window-") + w.name);
  x_.request_close(window_);
  EXPECT_EQ(run_->wait_for_exit(kHang), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, FocusRoundTheWindow,
    ::testing::Values(WindowSize{"Wide", "Probe Focus Wide", 1000, 640, "button.header-link.accountLink"},
                      WindowSize{"Narrow", "Probe Focus Menu", 640, 400, "#header-more-trigger"}),
    [](const ::testing::TestParamInfo<WindowSize>& size) { return std::string(size.param.name); });

}  // namespace
}  // namespace launcher
