/*
 * Tests for the update-server selector, which probes the configured primary and mirror addresses
 * and returns the first one that answers, or falls back to the configured primary. Each test
 * builds a Config with config_with and runs the selector through SelectorTest::choose. Local test
 * servers, scripted servers or silent listeners act as candidates, and their request counts,
 * headers and timing are checked. The fixture also collects the SourceReady events sent over its
 * channel and the captured log. Those events and log lines are asserted after the choice returns.
 */
#include "update/server_selector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/log_capture.h"
#include "update_fixture.h"

namespace launcher {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::ScriptedServer;
using testing::SilentListener;
using testing::TestServer;
using Clock = std::chrono::steady_clock;

// Only the addresses and the DNS override vary between tests; both timeouts are fixed, so every
// probe runs under the same 10 s connect and 30 s read limits.
Config config_with(std::string primary, std::vector<std::string> mirrors = {}, std::string dns_override = "") {
  Config config;
  config.server.update_server_url = std::move(primary);
  config.server.mirrors = std::move(mirrors);
  config.network.dns_override = std::move(dns_override);
  config.network.connect_timeout_sec = 10;
  config.network.read_timeout_sec = 30;
  return config;
}

class SelectorTest : public ::testing::Test {
 protected:
  // Every call shares the fixture's sources_, the "en" language and the same event sender, so
  // events from several calls in one test pile up in channel_.
  SourceChoice choose(const Config& config, const SelectorOptions& options = {}) {
    return select_best_server(config, sources_, "en", channel_.sender, options);
  }

  std::vector<GuiEvent::SourceReady> ready() { return channel_.events.of<GuiEvent::SourceReady>(); }

  // Left empty unless a test sets it; when it is set, the label in the SourceReady event comes
  // from the matching entry rather than the host.
  std::vector<UpdateSource> sources_;
  testing::EventChannel channel_ = testing::make_event_channel();
  testing::LogCapture log_;
};

TEST_F(SelectorTest, ProbesEveryCandidateThroughTwoOrThreeClients) {
  TestServer a, b;  // answers nothing but 404: every probe runs all its steps
  struct Case {
    std::string primary;
    std::vector<std::string> mirrors;
    std::string dns_override;
    int probes_at_a;
    int probes_at_b;
  };
  // A blank or whitespace-only override gives 2 probes and a non-blank one gives 3. Two distinct
  // candidates get 3 each, so two at one server differing by a slash add up to 6. An exact
  // duplicate mirror counts only once.
  const Case cases[] = {
      {a.base_url(), {}, "", 2, 0},
      {a.base_url(), {}, "  ", 2, 0},
      {a.base_url(), {}, "1.1.1.1", 3, 0},
      {a.base_url(), {a.base_url()}, "", 2, 0},  // an exact duplicate is one candidate
      {a.base_url(), {b.base_url()}, "", 3, 3},
      {a.base_url(), {a.base_url() + "/"}, "", 6, 0},  // differing by a slash: two candidates
  };
  SelectorOptions options;
  options.deadline = std::chrono::milliseconds(1500);
  for (const Case& c : cases) {
    const int before_a = a.request_count("/health");
    const int before_b = b.request_count("/health");
    // Since every probe sees only 404s, each case must fall back to the configured primary string
    // exactly as written.
    const SourceChoice choice = choose(config_with(c.primary, c.mirrors, c.dns_override), options);
    EXPECT_EQ(choice, (SourceChoice{0, c.primary}));
    EXPECT_EQ(a.request_count("/health") - before_a, c.probes_at_a) << c.mirrors.size() << " '" << c.dns_override << "'";
    EXPECT_EQ(b.request_count("/health") - before_b, c.probes_at_b);
  }
  // This checks the fallback log line written when no server answered.
  EXPECT_THAT(log_.out(), HasSubstr("Ни один сервер не ответил, используем основной из конфига"));
}

TEST_F(SelectorTest, EachProbeStepCanAnswer) {
  struct Case {
    const char* what;
    std::function<void(TestServer&)> serve;
    bool answers;
  };
  // A ranged request that gets 206 counts as an answer, but an empty manifest yields 416 for its
  // one byte and does not. A 500 on every path also leaves the candidate unanswered.
  const Case cases[] = {
      {"/health only", [](TestServer& s) { s.put("/health", "ok"); }, true},
      {"the base only", [](TestServer& s) { s.put("/", "index"); }, true},
      {"/game/manifest.json, 206", [](TestServer& s) { s.put("/game/manifest.json", "{}"); }, true},
      {"/manifest.json only, 206", [](TestServer& s) { s.put("/manifest.json", "{}"); }, true},
      {"a 416 for the one byte", [](TestServer& s) { s.put("/manifest.json", ""); }, false},
      {"a 500 everywhere", [](TestServer& s) {
         for (const char* path : {"/health", "/", "/game/manifest.json", "/manifest.json"}) {
           s.set_fault(path, testing::status_fault(500));
         }
       }, false},
  };
  SelectorOptions options;
  options.deadline = std::chrono::milliseconds(1500);
  for (const Case& c : cases) {
    TestServer mirror;
    c.serve(mirror);
    // The primary refuses connections, so the choice rests on the mirror alone, and the dead
    // primary is the fallback.
    const std::string dead = testing::refusing_url();
    const SourceChoice choice = choose(config_with(dead, {mirror.base_url()}), options);
    EXPECT_EQ(choice.address, c.answers ? mirror.base_url() : dead) << c.what;
    const auto ranged = mirror.requests();
    // Every GET the probe sends must ask for the first byte only.
    for (const auto& request : ranged) {
      if (request.method == "GET") {
        EXPECT_EQ(request.headers.at("range"), "bytes=0-0") << c.what;
      }
    }
  }
}

TEST_F(SelectorTest, LatencyCountsFromTheAnsweringStepsStart) {
  // /health and /game/manifest.json take their time before failing.
  ScriptedServer base_answers({
      {"/health", ScriptedServer::answer(404, "", std::chrono::milliseconds(2500))},
      {"/", ScriptedServer::answer(200)},
  });
  // The first ranged request fails only after 800 ms, and the second then answers.
  ScriptedServer second_range_answers({
      {"/game/manifest.json", ScriptedServer::answer(404, "", std::chrono::milliseconds(800))},
      {"/manifest.json", ScriptedServer::answer(206, "{")},
  });
  const SourceChoice by_base = choose(config_with(base_answers.base_url()));
  EXPECT_EQ(by_base.address, base_answers.base_url());
  // Latency starts when the answering step starts, so the 2500 ms wasted on /health is left out.
  EXPECT_LT(by_base.latency_ms, 2500u) << "the failed /health is not part of the latency";
  const SourceChoice by_range = choose(config_with(second_range_answers.base_url()));
  EXPECT_EQ(by_range.address, second_range_answers.base_url());
  // Both ranged requests share one start time, so the 800 ms of the failed one is counted.
  EXPECT_GE(by_range.latency_ms, 800u) << "both ranged requests share one start";

  const auto events = ready();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].latency_ms, by_base.latency_ms);
  // With sources_ empty, the label falls back to the host of the address.
  EXPECT_EQ(events[0].source_label, "127.0.0.1");
  EXPECT_THAT(log_.out(), HasSubstr(fmt::format("Выбран сервер: 127.0.0.1 ({}, пинг {} ms)",
                                                base_answers.base_url(), by_base.latency_ms)));
}

TEST_F(SelectorTest, AConfiguredLocalFolderIsTakenWithoutProbing) {
  TestServer primary;
  primary.put("/health", "ok");
  sources_ = {{"Primary", primary.base_url()}};
  // The empty mirror entry is skipped, and the local path is chosen over an answering primary with
  // no request sent.
  const SourceChoice choice = choose(config_with(primary.base_url(), {"", "D:/Updater/test_updates"}));
  EXPECT_EQ(choice, (SourceChoice{0, "D:/Updater/test_updates"}));
  EXPECT_THAT(primary.requests(), IsEmpty());
  const auto events = ready();
  ASSERT_EQ(events.size(), 1u);
  // A local folder reports latency 0 and the label "Local", and writes no chosen-server log line.
  EXPECT_EQ(events[0].latency_ms, 0u);
  EXPECT_EQ(events[0].source_label, "Local");
  EXPECT_THAT(log_.out(), Not(HasSubstr("Выбран сервер")));
}

TEST_F(SelectorTest, WithNoAnswerTheConfiguredPrimaryIsTakenAtTheDeadline) {
  sources_ = {{"Main", "http://192.0.2.1"}};
  const auto start = Clock::now();
  // The address in sources_ lacks the trailing slash, yet its label "Main" is still used. The
  // choice returns the configured string with its slash.
  const SourceChoice choice = choose(config_with("http://192.0.2.1/", {testing::refusing_url()}));
  // With the default deadline the fallback takes at least 4 s.
  EXPECT_GE(Clock::now() - start, std::chrono::seconds(4)) << "the choice waits out its deadline";
  EXPECT_EQ(choice, (SourceChoice{0, "http://192.0.2.1/"}));
  const auto events = ready();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].source_label, "Main");
}

TEST_F(SelectorTest, TheFirstAnswerEndsTheChoiceWithoutWaitingForSlowProbes) {
  SilentListener silent;  // probes of it hang until their timers
  TestServer mirror;
  mirror.put("/health", "ok");
  SelectorOptions options;
  // A 600 s deadline shows the return is triggered by the mirror's answer and not by the deadline.
  options.deadline = std::chrono::seconds(600);
  const auto start = Clock::now();
  const SourceChoice choice = choose(config_with(silent.base_url(), {mirror.base_url()}), options);
  const auto took = Clock::now() - start;
  EXPECT_EQ(choice.address, mirror.base_url());
  EXPECT_LT(took, std::chrono::seconds(120)) << "returned at the answer, far ahead of the deadline";
  std::printf("[ figure ] mirror chosen after %lld ms beside a silent primary\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

TEST_F(SelectorTest, ASourceTheSystemCannotResolveIsReachedThroughDnsOverHttps) {
  TestServer resolver(TestServer::Scheme::Https);
  // The resolver answers a type-1 record pointing at the local mirror, so the name updates.test
  // reaches it. The second resolver URL is given but has no content.
  resolver.put("/dns-query", R"({"Answer":[{"type":1,"data":"127.0.0.1"}]})");
  TestServer mirror;
  mirror.put("/health", "ok");
  SelectorOptions options;
  options.doh_first = resolver.url("/dns-query");
  options.doh_second = resolver.url("/resolve-unused");
  // The resolver serves HTTPS, so its CA file must be trusted for the DNS-over-HTTPS query to
  // succeed.
  options.extra_ca_file = resolver.ca_file().string();
  const std::string by_name = fmt::format("http://updates.test:{}", mirror.port());
  const SourceChoice choice = choose(config_with(by_name), options);
  EXPECT_EQ(choice.address, by_name);
  EXPECT_GE(resolver.request_count("/dns-query"), 1);
  const auto requests = mirror.requests();
  ASSERT_FALSE(requests.empty());
  // The connection goes to the resolved address, but the Host header still carries the original
  // name and port.
  EXPECT_EQ(requests[0].headers.at("host"), fmt::format("updates.test:{}", mirror.port()));
}

}  // namespace
}  // namespace launcher
