// The featured-servers task against a real loopback site.
#include "gui/featured_servers.h"

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/bundle.h"
#include "core/log_capture.h"
#include "core/runtime.h"
#include "support/test_server.h"

namespace launcher {
namespace {

using nlohmann::json;
using testing::TestServer;

TEST(HeroServersAddress, LocalisedDefaultPathOrTheConfiguredAddress) {
  const struct {
    const char* featured;
    const char* site;
    const char* expected;
  } cases[] = {
      {"", "https://site.example/", "https://site.example/uk/api/home-hero-servers"},
      {"  https://site.example/api/home-hero-servers/ ", "https://site.example",
       "https://site.example/uk/api/home-hero-servers"},
      {"https://site.example/other/api", "https://site.example", "https://site.example/other/api"},
      {"https://other.example/api/home-hero-servers", "https://site.example",
       "https://other.example/api/home-hero-servers"},
      {"https://feat.example/x/", "  ", "https://feat.example/x"},
      {" // ", "  ///  ", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    LauncherBundle bundle;
    bundle.home_hero_servers_url = c.featured;
    bundle.site_url = c.site;
    EXPECT_EQ(hero_servers_request_address(bundle, "uk"), c.expected) << c.featured << " | " << c.site;
  }
}

TEST(HeroServersAddress, UserAgentNamesTheProjectSite) {
  EXPECT_EQ(hero_servers_user_agent(), "DovrikUpdater/1.0 (home-hero-servers; +" + std::string(project_site_url()) + ")");
}

class FeaturedServersTask : public ::testing::Test {
 protected:
  // The channel pair is made before any test runs, so `start` can hand the sender to the task and
  // `next_event` can read from the receiver.
  FeaturedServersTask() { std::tie(sender_, receiver_) = make_gui_event_channel(); }
  ~FeaturedServersTask() override {
    // `abort` comes before `join`: the task keeps waiting for refresh firings after its first
    // pass, so `join` alone would block.
    task_.abort();
    task_.join();
  }

  void start(LauncherBundle bundle) {
    // The task gets copies of the `settings_` and `refresh_` pointers, so a test that changes the
    // language or fires `refresh_` after `start` reaches the running task.
    task_ = spawn([sender = sender_, bundle = std::move(bundle), settings = settings_, refresh = refresh_]() mutable {
      fetch_home_hero_servers(std::move(sender), std::move(bundle), std::move(settings), std::move(refresh));
      return 0;
    });
    // `start` may run once per fixture: after this line `sender_` is empty, and a second call
    // would hand the task a sender with no channel.
    sender_ = GuiEventSender();  // only the task sends
  }
  void start_on_site(const std::string& language = "uk") {
    set_language(language);
    LauncherBundle bundle;
    // With a trailing slash and no featured address, the request goes to the localised default
    // path, as in the first case table: `<base>/uk/api/home-hero-servers`.
    bundle.site_url = server_.base_url() + "/";
    bundle.home_hero_servers_url = "";
    start(std::move(bundle));
  }

  void set_language(const std::string& language) {
    LauncherSettings settings = settings_->get();
    settings.language = language;
    settings_->set(std::move(settings));
  }

  std::optional<GuiEvent> next_event(std::chrono::milliseconds wait = std::chrono::seconds(30)) {
    // `receive_for` gives nothing on a timeout; the 30-second default only catches a hang.
    auto event = receiver_.receive_for(wait);
    if (!event) return std::nullopt;
    return std::move(*event);
  }

  TestServer server_;
  testing::LogCapture log_;
  SharedSettings settings_ = std::make_shared<SharedSettingsRecord>(LauncherSettings{});
  HeroRefreshSignal refresh_ = std::make_shared<Notify>();
  GuiEventSender sender_;
  GuiEventReceiver receiver_;
  JoinHandle<int> task_;
};

TEST_F(FeaturedServersTask, SendsTheSitesAnswerUnchangedWithItsHeaders) {
  // An `"error"` value other than exactly `"unavailable"` does not count as a failure: the whole
  // body comes back as HeroServers.
  server_.put("/uk/api/home-hero-servers", R"({"servers":[{"title":"A"}],"error":"other"})");
  start_on_site();
  const auto event = next_event();
  ASSERT_TRUE(event);
  const auto* servers = event->get_if<GuiEvent::HeroServers>();
  ASSERT_NE(servers, nullptr) << event->tag();
  EXPECT_EQ(servers->data, json::parse(R"({"servers":[{"title":"A"}],"error":"other"})"));
  const auto requests = server_.requests();
  // Exactly one request is expected, because the first pass runs once with no refresh fired.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.at("accept"), "application/json");
  EXPECT_EQ(requests[0].headers.at("user-agent"), hero_servers_user_agent());
}

TEST_F(FeaturedServersTask, ALanguageChangeAsksAgainAtOnceInTheNewLanguage) {
  server_.put("/uk/api/home-hero-servers", "[1]");
  server_.put("/ru/api/home-hero-servers", "[2]");
  start_on_site("uk");
  ASSERT_TRUE(next_event());
  set_language("ru");
  refresh_->notify();
  const auto event = next_event();
  ASSERT_TRUE(event);
  ASSERT_NE(event->get_if<GuiEvent::HeroServers>(), nullptr);
  EXPECT_EQ(event->get_if<GuiEvent::HeroServers>()->data, json::parse("[2]"));
  EXPECT_EQ(server_.request_count("/ru/api/home-hero-servers"), 1);
}

TEST_F(FeaturedServersTask, FiringsBeforeAWaitCountAsOne) {
  server_.put("/uk/api/home-hero-servers", "[1]");
  // Both firings come before the task exists and are stored as one wake-up. The task makes its
  // first pass at once, then one more pass, and then nothing: two requests in all.
  refresh_->notify();
  refresh_->notify();
  start_on_site("uk");
  ASSERT_TRUE(next_event());  // the first pass, at once
  ASSERT_TRUE(next_event());  // the one stored wake-up
  EXPECT_FALSE(next_event(std::chrono::milliseconds(300)));
  EXPECT_EQ(server_.request_count("/uk/api/home-hero-servers"), 2);
}

TEST_F(FeaturedServersTask, FailuresAndTheSitesNoDataAnswer) {
  const struct {
    std::string body;
    std::optional<int> status;
    const char* reason;  // null: HeroServers
    bool logged;
  } cases[] = {
      {R"({"error":"unavailable"})", std::nullopt, "unavailable", false},
      {R"({"error":"Unavailable"})", std::nullopt, nullptr, false},
      {"", 503, "HTTP 503 Service Unavailable", true},
      {"not json", std::nullopt, "", true},
  };
  // An empty first answer is used up by the first event, so each case below is answered by a
  // refresh.
  server_.put("/uk/api/home-hero-servers", "");
  start_on_site();
  ASSERT_TRUE(next_event());
  for (const auto& c : cases) {
    // A fresh capture for each case means the log check sees only that case's output.
    testing::LogCapture log;
    server_.clear_faults();
    server_.put("/uk/api/home-hero-servers", c.body);
    if (c.status) {
      testing::Fault fault;
      fault.status = c.status;
      server_.set_fault("/uk/api/home-hero-servers", fault);
    }
    refresh_->notify();
    const auto event = next_event();
    ASSERT_TRUE(event) << c.body;
    if (c.reason == nullptr) {
      ASSERT_NE(event->get_if<GuiEvent::HeroServers>(), nullptr) << c.body;
    } else {
      const auto* failed = event->get_if<GuiEvent::HeroServersFailed>();
      ASSERT_NE(failed, nullptr) << c.body;
      // An empty expected reason means only the event kind is checked; the parse error text is
      // left unchecked.
      if (*c.reason != '\0') {
        EXPECT_EQ(failed->reason, c.reason);
      }
    }
    const std::string expected_line =
        "Launcher::home_hero_servers: home-hero-servers (" + server_.url("/uk/api/home-hero-servers") + "): ";
    // The log line is written for transport and parse failures (503, "not json"), not for the
    // site's own `"unavailable"` answer, and not for a body that passes.
    EXPECT_EQ(log.out().find(expected_line) != std::string::npos, c.logged) << c.body << "\n" << log.out();
  }
}

// An answer longer than the bound, announced or without end, is refused
// while it arrives and fails like one that does not read.
TEST_F(FeaturedServersTask, AnAnswerPastTheBoundFailsLikeAnUnreadableOne) {
  const std::string path = "/uk/api/home-hero-servers";
  // `"[1"` + (max − 3) spaces + `"]"` is exactly `kMaxHeroAnswerBytes` long, and that is still
  // accepted.
  server_.put(path, "[1" + std::string(kMaxHeroAnswerBytes - 3, ' ') + "]");
  start_on_site();
  const auto at_bound = next_event();
  ASSERT_TRUE(at_bound);
  ASSERT_NE(at_bound->get_if<GuiEvent::HeroServers>(), nullptr) << at_bound->tag();

  testing::Fault endless;
  endless.endless_tail = std::string(4096, ' ');
  for (const bool without_end : {false, true}) {
    SCOPED_TRACE(without_end);
    testing::LogCapture log;
    server_.clear_faults();
    // With max − 2 spaces the body is one byte over the bound. Without an end, the body is `"[1"`
    // followed by an endless run of spaces with no length given; both must fail the same way.
    server_.put(path, without_end ? "[1" : "[1" + std::string(kMaxHeroAnswerBytes - 2, ' ') + "]");
    if (without_end) server_.set_fault(path, endless);
    refresh_->notify();
    const auto event = next_event();
    ASSERT_TRUE(event);
    const auto* failed = event->get_if<GuiEvent::HeroServersFailed>();
    ASSERT_NE(failed, nullptr) << event->tag();
    // The reason names 1048576, so this test also pins the bound's value.
    const std::string expected = "error reading response body from url (" + server_.url(path) +
                                 "): response body too large (more than 1048576 bytes)";
    EXPECT_EQ(failed->reason, expected);
    EXPECT_NE(log.out().find("home-hero-servers (" + server_.url(path) + "): " + expected), std::string::npos)
        << log.out();
  }
}

TEST_F(FeaturedServersTask, NoAddressMeansNoRequestAndNoEvent) {
  LauncherBundle bundle;
  // Both values trim down to nothing but slashes. That gives an empty address, as in the `" // "`
  // case, so the task neither requests nor sends an event, even when `refresh_` fires.
  bundle.site_url = " / ";
  bundle.home_hero_servers_url = "//";
  start(std::move(bundle));
  refresh_->notify();
  EXPECT_FALSE(next_event(std::chrono::milliseconds(400)));
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace launcher
