#include "net/http_client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/runtime.h"
#include "support/silent_listener.h"
#include "support/test_server.h"

namespace launcher::net {
namespace {

using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using launcher::testing::Fault;
using launcher::testing::TestServer;

std::string pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return text;
}

HttpClient make_client(HttpClientSettings settings = {}) {
  auto client = HttpClient::create(std::move(settings));
  EXPECT_TRUE(client.has_value()) << client.error();
  return client ? std::move(*client) : HttpClient();
}

// A port that was just listened on and is closed now.
int closed_port() {
  TestServer server;
  return server.port();
}

TEST(HttpStatus, StatusLinesUseTheStandardReasonPhrase) {
  const std::vector<std::pair<long, std::string>> cases = {
      {200, "200 OK"},
      {206, "206 Partial Content"},
      {302, "302 Found"},
      {404, "404 Not Found"},
      {416, "416 Range Not Satisfiable"},
      {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {299, "299 <unknown status code>"},
      {0, "0 <unknown status code>"},
  };
  for (const auto& [status, line] : cases) {
    HttpResponseHead head;
    head.status = status;
    EXPECT_EQ(head.status_line(), line);
  }
  EXPECT_EQ(reason_phrase(600), "<unknown status code>");
}

TEST(HttpStatus, HeaderLookupIgnoresTheCaseOfTheName) {
  HttpResponseHead head;
  head.headers = {{"content-length", "5"}, {"x-twice", "first"}, {"x-twice", "second"}};
  EXPECT_EQ(head.header("Content-Length"), "5");
  EXPECT_EQ(head.header("x-twice"), "first");
  EXPECT_EQ(head.header("missing"), std::nullopt);
}

TEST(HttpClientCreate, RefusesUnusableSettings) {
  HttpClientSettings bad_proxy;
  bad_proxy.proxy = "ftp://proxy.example:21";
  HttpClientSettings negative;
  negative.total_timeout = std::chrono::milliseconds(-1);
  HttpClientSettings missing_ca;
  missing_ca.extra_ca_file = "/nonexistent/ca.pem";
  for (const auto& settings : {bad_proxy, negative, missing_ca}) {
    EXPECT_FALSE(HttpClient::create(settings).has_value());
  }
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { server_.put("/file.bin", body_); }

  TestServer server_;
  std::string body_ = pattern(300 * 1024);
};

TEST_F(HttpClientTest, GetReturnsStatusHeadersAndBody) {
  const HttpClient client = make_client();
  auto response = client.get(server_.url("/file.bin"), {{"X-Launcher-Test", "yes"}});
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->head.status, 200);
  EXPECT_TRUE(response->head.is_success());
  EXPECT_EQ(response->head.header("content-length"), std::to_string(body_.size()));
  EXPECT_EQ(response->head.effective_url, server_.url("/file.bin"));
  EXPECT_EQ(response->body, body_);

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].headers.at("x-launcher-test"), "yes");
  EXPECT_EQ(requests[0].headers.count("user-agent"), 0u) << "no user agent unless asked";
}

TEST_F(HttpClientTest, UserAgentIsSentWhenAsked) {
  HttpClientSettings settings;
  settings.user_agent = "launcher-test/1";
  ASSERT_TRUE(make_client(settings).get(server_.url("/file.bin")));
  EXPECT_EQ(server_.requests().at(0).headers.at("user-agent"), "launcher-test/1");
}

TEST_F(HttpClientTest, HeadAsksForNoBody) {
  auto head = make_client().head(server_.url("/file.bin"));
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-length"), std::to_string(body_.size()));
  EXPECT_EQ(server_.requests().at(0).method, "HEAD");
}

TEST_F(HttpClientTest, ErrorStatusesAreResponses) {
  Fault not_found;
  not_found.status = 404;
  server_.set_fault("/missing.bin", not_found);
  Fault flaky;
  flaky.fail_first = 1;
  flaky.fail_status = 503;
  server_.set_fault("/file.bin", flaky);

  const HttpClient client = make_client();
  const std::vector<std::pair<std::string, long>> cases = {
      {"/missing.bin", 404}, {"/file.bin", 503}, {"/file.bin", 200}, {"/nothing-here", 404}};
  for (const auto& [path, status] : cases) {
    auto response = client.get(server_.url(path));
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->head.status, status) << path;
  }
}

TEST_F(HttpClientTest, RangeRequests) {
  struct Case {
    std::string range;
    bool ignore_range;
    long status;
    std::optional<std::string> content_range;
    std::string body;
  };
  const std::string size = std::to_string(body_.size());
  const std::vector<Case> cases = {
      {"bytes=1000-", false, 206, "bytes 1000-" + std::to_string(body_.size() - 1) + "/" + size, body_.substr(1000)},
      {"bytes=0-0", false, 206, "bytes 0-0/" + size, body_.substr(0, 1)},
      {"bytes=1000-", true, 200, std::nullopt, body_},
      {"bytes=" + size + "-", false, 416, "bytes */" + size, ""},
  };
  const HttpClient client = make_client();
  for (const auto& c : cases) {
    Fault fault;
    fault.ignore_range = c.ignore_range;
    server_.set_fault("/file.bin", fault);
    auto response = client.get(server_.url("/file.bin"), {{"Range", c.range}});
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->head.status, c.status) << c.range;
    EXPECT_EQ(response->head.header("content-range"), c.content_range) << c.range;
    EXPECT_EQ(response->body, c.body) << c.range;
  }
}

TEST_F(HttpClientTest, StreamingHandsOverTheHeadOnceThenEveryChunk) {
  Fault small_chunks;
  small_chunks.chunk_size = 16 * 1024;
  server_.set_fault("/file.bin", small_chunks);
  server_.put("/empty.bin", "");

  for (const std::string path : {"/file.bin", "/empty.bin"}) {
    std::vector<std::string> events;
    std::string received;
    auto head = make_client().get_streamed(
        server_.url(path), {},
        [&](const HttpResponseHead& h) {
          events.push_back("head " + h.status_line());
          return true;
        },
        [&](std::string_view chunk) {
          if (events.back() != "chunk") events.push_back("chunk");
          received.append(chunk);
          return true;
        });
    ASSERT_TRUE(head) << head.error();
    EXPECT_EQ(head->status, 200);
    const std::string expected = path == "/file.bin" ? body_ : std::string();
    EXPECT_EQ(received, expected);
    const std::vector<std::string> order = expected.empty() ? std::vector<std::string>{"head 200 OK"}
                                                            : std::vector<std::string>{"head 200 OK", "chunk"};
    EXPECT_EQ(events, order) << path;
  }
}

TEST_F(HttpClientTest, StreamingStopsWhenACallbackSaysSo) {
  const HttpClient client = make_client();
  int chunks = 0;
  auto declined = client.get_streamed(
      server_.url("/file.bin"), {}, [](const HttpResponseHead&) { return false; },
      [&](std::string_view) { return ++chunks > 0; });
  ASSERT_TRUE(declined) << "a declined head ends the call without an error";
  EXPECT_EQ(declined->status, 200);
  EXPECT_EQ(chunks, 0);

  auto stopped = client.get_streamed(
      server_.url("/file.bin"), {}, [](const HttpResponseHead&) { return true; },
      [&](std::string_view) { return false; });
  ASSERT_FALSE(stopped);
  EXPECT_THAT(stopped.error(), StartsWith("transfer stopped"));
}

TEST_F(HttpClientTest, ConnectionsAreReusedUnlessNoneMayIdle) {
  for (const std::size_t idle : {std::size_t{8}, std::size_t{0}}) {
    TestServer server;
    server.put("/a", "a");
    HttpClientSettings settings;
    settings.max_idle_connections = idle;
    const HttpClient client = make_client(settings);
    ASSERT_TRUE(client.get(server.url("/a")));
    ASSERT_TRUE(client.get(server.url("/a")));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].remote_port == requests[1].remote_port, idle > 0) << idle;
  }
}

TEST_F(HttpClientTest, OneClientServesManyThreads) {
  const HttpClient client = make_client();
  std::atomic<int> good = 0;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 10; ++i) {
          auto response = client.get(server_.url("/file.bin"), {{"Range", "bytes=1-"}});
          if (response && response->body.size() == body_.size() - 1) ++good;
        }
      });
    }
  }
  EXPECT_EQ(good, 80);
}

// Redirects are followed by libcurl, or by the client itself when a resolver
// is set; both ways speak only http and https.
class HttpRedirectTest : public HttpClientTest, public ::testing::WithParamInterface<bool> {
 protected:
  HttpClient client() {
    HttpClientSettings settings;
    if (GetParam()) {
      settings.resolver = [](const std::string&) { return std::vector<std::string>{"127.0.0.1"}; };
    }
    return make_client(settings);
  }
  void redirect(const std::string& from, const std::string& to) {
    Fault fault;
    fault.redirect_to = to;
    server_.set_fault(from, fault);
  }
};

TEST_P(HttpRedirectTest, FollowsRedirectsToHttp) {
  redirect("/old", "/file.bin");
  redirect("/older", server_.url("/old"));
  for (const std::string path : {"/old", "/older"}) {
    auto response = client().get(server_.url(path), {{"Range", "bytes=10-"}});
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->head.status, 206) << "headers go along: " << path;
    EXPECT_EQ(response->body, body_.substr(10));
    EXPECT_EQ(response->head.effective_url, server_.url("/file.bin"));
  }
  auto head = client().head(server_.url("/old"));
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head->status, 200);
}

TEST_P(HttpRedirectTest, RefusesRedirectsToOtherSchemes) {
  for (const std::string target : {"file:///etc/passwd", "ftp://127.0.0.1/file.bin"}) {
    redirect("/evil", target);
    std::string received;
    auto response = client().get(server_.url("/evil"));
    ASSERT_FALSE(response) << target;
    EXPECT_THAT(response.error(), HasSubstr("error sending request for url (" + server_.url("/evil") + ")"));
    EXPECT_THAT(response.error(), HasSubstr("unsupported url scheme"));
  }
}

TEST_P(HttpRedirectTest, EndlessRedirectsFail) {
  redirect("/loop", "/loop");
  auto response = client().get(server_.url("/loop"));
  ASSERT_FALSE(response);
  EXPECT_THAT(response.error(), HasSubstr("too many redirects"));
}

INSTANTIATE_TEST_SUITE_P(Both, HttpRedirectTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) { return param.param ? "ThroughResolver" : "ByLibcurl"; });

// A request that starts on https is never carried to plain http, however the
// redirect is followed; https to https and http to either still work.
TEST_P(HttpRedirectTest, HttpsIsNeverRedirectedToPlainHttp) {
  TestServer secure(TestServer::Scheme::Https);
  secure.put("/file.bin", body_);
  HttpClientSettings settings;
  settings.extra_ca_file = secure.ca_file().string();
  if (GetParam()) {
    settings.resolver = [](const std::string&) { return std::vector<std::string>{"127.0.0.1"}; };
  }
  const HttpClient client = make_client(settings);
  const auto redirect_on = [](TestServer& server, const std::string& from, const std::string& to) {
    Fault fault;
    fault.redirect_to = to;
    server.set_fault(from, fault);
  };
  redirect_on(secure, "/down", server_.url("/file.bin"));
  redirect_on(secure, "/sideways", secure.url("/file.bin"));
  redirect_on(server_, "/up", secure.url("/file.bin"));

  auto down = client.get(secure.url("/down"));
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error(), "error sending request for url (" + secure.url("/down") +
                              "): redirect from https to plain http refused");
  EXPECT_EQ(server_.request_count("/file.bin"), 0) << "the plain address is never asked";
  for (const std::string& url : {secure.url("/sideways"), server_.url("/up")}) {
    auto response = client.get(url);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->body, body_) << url;
  }
}

TEST(HttpsClient, TrustsOnlyKnownCertificates) {
  TestServer server(TestServer::Scheme::Https);
  server.put("/secure.txt", "secret");
  HttpClientSettings trusting;
  trusting.extra_ca_file = server.ca_file().string();
  const HttpClient client = make_client(trusting);
  // The second name makes a reused handle shake hands anew.
  const std::string by_name = "https://localhost:" + std::to_string(server.port()) + "/secure.txt";
  for (const std::string& url : {server.url("/secure.txt"), by_name, server.url("/secure.txt")}) {
    auto response = client.get(url);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->body, "secret");
  }

  auto refused = make_client().get(server.url("/secure.txt"));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), HasSubstr("error sending request for url (" + server.url("/secure.txt") + ")"));
  EXPECT_THAT(refused.error(), HasSubstr("invalid peer certificate"));
}

TEST(HttpClientFailure, UnreachableHosts) {
  const std::string refused_url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/x";
  auto refused = make_client().get(refused_url);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "error sending request for url (" + refused_url + "): connection refused");

  HttpClientSettings short_connect;
  short_connect.connect_timeout = std::chrono::milliseconds(200);
  auto silent = make_client(short_connect).get("http://192.0.2.1/x");
  ASSERT_FALSE(silent);
  EXPECT_THAT(silent.error(), StartsWith("error sending request for url (http://192.0.2.1/x): "));
  // Some networks refuse the documentation range at once instead of dropping it.
  EXPECT_THAT(silent.error(), AnyOf(HasSubstr("operation timed out"), HasSubstr("failed to connect"),
                                    HasSubstr("connection refused")));

  // A resolver that cannot be reached times out: that is a dns error too.
  auto unresolved = make_client(short_connect).get("http://no-such-host.invalid/x");
  ASSERT_FALSE(unresolved);
  EXPECT_THAT(unresolved.error(), HasSubstr("dns error"));
}

TEST(HttpClientFailure, TextsNeverShowCredentials) {
  const std::string url = "http://player:hunter22@127.0.0.1:" + std::to_string(closed_port()) + "/x";
  auto refused = make_client().get(url);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), Not(HasSubstr("hunter22")));
  EXPECT_THAT(refused.error(), HasSubstr("(http://127.0.0.1:"));
}

TEST_F(HttpClientTest, BodyFailures) {
  Fault slow;
  slow.chunk_size = 4 * 1024;
  slow.chunk_delay = std::chrono::milliseconds(20);
  server_.set_fault("/slow.bin", slow);
  server_.put("/slow.bin", body_);
  Fault dropped;
  dropped.drop_after = 100 * 1024;
  dropped.chunk_size = 16 * 1024;
  server_.set_fault("/dropped.bin", dropped);
  server_.put("/dropped.bin", body_);

  HttpClientSettings settings;
  settings.total_timeout = std::chrono::milliseconds(300);
  const HttpClient client = make_client(settings);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/slow.bin", "operation timed out"},
      {"/dropped.bin", "unexpected eof"},
  };
  for (const auto& [path, kind] : cases) {
    std::size_t received = 0;
    auto response = client.get_streamed(
        server_.url(path), {}, [](const HttpResponseHead&) { return true; },
        [&](std::string_view chunk) {
          received += chunk.size();
          return true;
        });
    ASSERT_FALSE(response) << path;
    EXPECT_THAT(response.error(), StartsWith("error reading response body from url (" + server_.url(path) + "): "));
    EXPECT_THAT(response.error(), HasSubstr(kind));
    EXPECT_GT(received, 0u) << path;
    EXPECT_LT(received, body_.size()) << path;
  }
}

// Status line and headers in, body broken before its first byte: the answer
// still counts, so its status reaches the receiver.
TEST_F(HttpClientTest, AnswerWhoseBodyBreaksAtOnceStillCounts) {
  for (const int status : {200, 404}) {
    Fault cut;
    cut.status = status;
    cut.drop_after = 0;
    server_.set_fault("/file.bin", cut);
    std::optional<long> seen;
    const auto fetch = [&](bool wanted) {
      return make_client().get_streamed(
          server_.url("/file.bin"), {},
          [&](const HttpResponseHead& head) {
            seen = head.status;
            return wanted;
          },
          [](std::string_view) { return true; });
    };
    auto wanted = fetch(true);
    EXPECT_EQ(seen, status);
    ASSERT_FALSE(wanted) << status;
    EXPECT_THAT(wanted.error(), StartsWith("error reading response body from url (" + server_.url("/file.bin") + "): "));
    EXPECT_THAT(wanted.error(), HasSubstr("unexpected eof"));

    seen.reset();
    auto refused = fetch(false);
    ASSERT_TRUE(refused) << "a body nobody wanted cannot fail: " << refused.error();
    EXPECT_EQ(refused->status, status);
    EXPECT_EQ(seen, status);
  }
  // Without an answer at all it stays a failure to send.
  auto none = make_client().get_streamed(
      fmt::format("http://127.0.0.1:{}/x", closed_port()), {}, [](const HttpResponseHead&) { return true; },
      [](std::string_view) { return true; });
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error(), StartsWith("error sending request for url"));
}

TEST(RequestAddress, EncodesWhatMayNotStandInAUrl) {
  struct Case {
    std::string built;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {"https://cdn.test/game files/a b.pak", "https://cdn.test/game%20files/a%20b.pak"},
      {"https://cdn.test/a%20b/100%.pak", "https://cdn.test/a%20b/100%.pak"},
      {"https://cdn.test/Текстуры/x.pak", "https://cdn.test/%D0%A2%D0%B5%D0%BA%D1%81%D1%82%D1%83%D1%80%D1%8B/x.pak"},
      {"https://cdn.test/\"q\"<a>`{b}|^", "https://cdn.test/%22q%22%3Ca%3E%60%7Bb%7D|^"},
      {"http://cdn.test\\data\\a b.pak", "http://cdn.test/data/a%20b.pak"},
      {"https://cdn.test/x?name=a b&q='1'#frag ment", "https://cdn.test/x?name=a%20b&q=%271%27#frag%20ment"},
      {"  https://cdn.test/a\tb\n.pak \r\n", "https://cdn.test/ab.pak"},
      {"https://cdn.test/ctrl\x01\x7f", "https://cdn.test/ctrl%01%7F"},
      {"https://user:pa ss@cdn.test/x", "https://user:pa ss@cdn.test/x"},
      {"not an address", "not an address"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(request_address(c.built), c.sent) << c.built;
    EXPECT_EQ(request_address(c.sent), c.sent) << "encoding twice changes nothing: " << c.sent;
  }
}

TEST_F(HttpClientTest, AddressWithBlanksIsFetchedAndShownAsBuilt) {
  server_.put("/game files/a b.pak", "payload");
  auto response = make_client().get(server_.base_url() + "/game files/a b.pak");
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->body, "payload");
  EXPECT_EQ(server_.requests().back().target, "/game%20files/a%20b.pak");

  auto missing = make_client().get_streamed(
      fmt::format("http://127.0.0.1:{}/game files/x", closed_port()), {},
      [](const HttpResponseHead&) { return true; }, [](std::string_view) { return true; });
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), HasSubstr("/game files/x)")) << "errors name the address as it was built";
}

TEST_F(HttpClientTest, PerRequestTimeoutReplacesTheClients) {
  Fault slow;
  slow.chunk_size = 4 * 1024;
  slow.chunk_delay = std::chrono::milliseconds(20);
  server_.set_fault("/file.bin", slow);
  auto response = make_client().get(server_.url("/file.bin"), {}, RequestOptions{std::chrono::milliseconds(200)});
  ASSERT_FALSE(response);
  EXPECT_THAT(response.error(), HasSubstr("operation timed out"));
}

TEST_F(HttpClientTest, AbortedTaskEndsItsTransfer) {
  Fault slow;
  slow.chunk_size = 1024;
  slow.chunk_delay = std::chrono::milliseconds(20);
  server_.set_fault("/file.bin", slow);
  std::atomic<bool> started = false;
  auto task = spawn([&] {
    return make_client().get_streamed(
        server_.url("/file.bin"), {}, [](const HttpResponseHead&) { return true; },
        [&](std::string_view) {
          started = true;
          return true;
        });
  });
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  task.abort();
  auto outcome = task.join();
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_THAT(outcome->error(), HasSubstr("request aborted"));
}

// The receiver never gets more than its bound, whatever the server sends:
// a body that is too long, one that announces too much, one without end.
TEST_F(HttpClientTest, BodyBoundIsEnforcedWhileTheBodyArrives) {
  constexpr std::uint64_t kBound = 100 * 1024;
  server_.put("/exact.bin", body_.substr(0, kBound));
  server_.put("/over.bin", body_.substr(0, kBound + 1));
  Fault endless;
  endless.endless_tail = std::string("endless ");
  server_.set_fault("/endless.bin", endless);
  server_.put("/endless.bin", "{");

  RequestOptions bounded;
  bounded.max_body_bytes = kBound;
  const HttpClient client = make_client();
  auto exact = client.get(server_.url("/exact.bin"), {}, bounded);
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->body.size(), kBound);

  for (const std::string path : {"/over.bin", "/file.bin", "/endless.bin"}) {
    std::uint64_t received = 0;
    bool head_seen = false;
    auto streamed = client.get_streamed(
        server_.url(path), {},
        [&](const HttpResponseHead&) {
          head_seen = true;
          return true;
        },
        [&](std::string_view chunk) {
          received += chunk.size();
          return true;
        },
        bounded);
    ASSERT_FALSE(streamed) << path;
    EXPECT_EQ(streamed.error(), fmt::format("error reading response body from url ({}): response body too large "
                                            "(more than {} bytes)",
                                            server_.url(path), kBound));
    EXPECT_LE(received, kBound) << path;
    auto whole = client.get(server_.url(path), {}, bounded);
    ASSERT_FALSE(whole) << path;
    EXPECT_THAT(whole.error(), HasSubstr("response body too large")) << path;
    if (path == "/file.bin") {
      EXPECT_FALSE(head_seen) << "an answer that announces too much is not read";
    }
  }
  // The endless answers' connections are closed, not read on: once the
  // pieces already on their way are in, the server sends nothing more.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::uint64_t sent = server_.endless_bytes_sent("/endless.bin");
  for (std::uint64_t last = ~std::uint64_t{0}; sent != last && std::chrono::steady_clock::now() < deadline;) {
    last = sent;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    sent = server_.endless_bytes_sent("/endless.bin");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(server_.endless_bytes_sent("/endless.bin"), sent) << "an endless answer is still being read";
  EXPECT_LT(sent, std::uint64_t{16} << 20);
}

// A server that accepts and then sends nothing, before the answer or in the
// middle of the body, ends the request at the stall limit.
TEST_F(HttpClientTest, StallLimitEndsATransferThatDeliversNothing) {
  Fault stalled;
  stalled.stall_after = 16 * 1024;
  stalled.stall_for = std::chrono::seconds(30);
  server_.set_fault("/file.bin", stalled);
  launcher::testing::SilentListener silent;

  RequestOptions options;
  options.stall_timeout = std::chrono::seconds(1);
  const HttpClient client = make_client();
  for (const std::string& url : {server_.url("/file.bin"), silent.base_url() + "/x"}) {
    const auto started = std::chrono::steady_clock::now();
    auto response = client.get(url, {}, options);
    ASSERT_FALSE(response) << url;
    EXPECT_THAT(response.error(), HasSubstr("operation timed out")) << url;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(25)) << url;
  }
}

// A peer that answers a status line and then one header line after another
// without end: a head that never completes.
class EndlessHead {
 public:
  EndlessHead() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 4) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("EndlessHead: cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) {
      const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) return;
      std::string line = "HTTP/1.1 200 OK\r\n";
      for (int n = 0; !stop.stop_requested(); ++n) {
        if (::send(peer, line.data(), line.size(), MSG_NOSIGNAL) < 0) break;
        line = fmt::format("X-Line-{}: {}\r\n", n, std::string(200, 'h'));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ::close(peer);
    });
  }
  EndlessHead(const EndlessHead&) = delete;
  EndlessHead& operator=(const EndlessHead&) = delete;
  ~EndlessHead() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.request_stop();
    thread_.join();
    ::close(listener_);
  }

  [[nodiscard]] std::string url() const { return fmt::format("http://127.0.0.1:{}/x", port_); }

 private:
  int listener_;
  int port_ = 0;
  std::jthread thread_;
};

// With a floor, the stall limit ends a body that trickles below it and a
// head that never ends, but not a steady body that takes many spans: a
// slow line is not cut off by time alone.
TEST_F(HttpClientTest, StallLimitWithAFloorEndsATrickleButNotASlowSteadyBody) {
  const std::string body = pattern(40 * 1024);
  struct Case {
    const char* what;
    std::size_t chunk_size;
    std::chrono::milliseconds chunk_delay;
    // Empty when the body arrives whole.
    std::string error;
  };
  const Case cases[] = {
      // 10 KiB/s for about 4 s, four spans of 1 s.
      {"steady", 2048, std::chrono::milliseconds(200), ""},
      // 512 bytes a second, under the floor of 1,024.
      {"trickle", 256, std::chrono::milliseconds(500),
       "error reading response body from url ({}): operation timed out (less than 1024 bytes arrived in 1 s)"},
  };
  const RequestOptions options{.stall_timeout = std::chrono::seconds(1), .min_bytes_per_second = 1024};
  const HttpClient client = make_client();
  for (const Case& c : cases) {
    server_.put("/slow.bin", body);
    Fault fault;
    fault.chunk_size = c.chunk_size;
    fault.chunk_delay = c.chunk_delay;
    server_.set_fault("/slow.bin", fault);
    const auto started = std::chrono::steady_clock::now();
    auto response = client.get(server_.url("/slow.bin"), {}, options);
    if (c.error.empty()) {
      ASSERT_TRUE(response) << c.what << ": " << response.error();
      EXPECT_TRUE(response->body == body) << c.what;
      EXPECT_GT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << c.what << ": spans passed";
    } else {
      ASSERT_FALSE(response) << c.what;
      EXPECT_EQ(response.error(), fmt::format(fmt::runtime(c.error), server_.url("/slow.bin"))) << c.what;
    }
  }

  EndlessHead endless;
  const auto started = std::chrono::steady_clock::now();
  auto response = client.get(endless.url(), {}, options);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), fmt::format("error sending request for url ({}): operation timed out (less than 1024 "
                                          "bytes arrived in 1 s)",
                                          endless.url()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(25));
}

TEST(HttpClientResolver, RequestsGoToTheResolvedAddress) {
  for (const auto scheme : {TestServer::Scheme::Http, TestServer::Scheme::Https}) {
    TestServer server(scheme);
    server.put("/x", "resolved");
    std::vector<std::string> asked;
    HttpClientSettings settings;
    settings.extra_ca_file = server.ca_file().string();
    settings.resolver = [&](const std::string& host) -> std::expected<std::vector<std::string>, std::string> {
      asked.push_back(host);
      return std::vector<std::string>{"127.0.0.1"};
    };
    const std::string url = (scheme == TestServer::Scheme::Https ? "https" : "http") +
                            std::string("://updates.test:") + std::to_string(server.port()) + "/x";
    auto response = make_client(settings).get(url);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->body, "resolved");
    EXPECT_EQ(asked, std::vector<std::string>{"updates.test"});
    EXPECT_EQ(server.requests().at(0).headers.at("host"), "updates.test:" + std::to_string(server.port()));
  }
}

TEST(HttpClientResolver, ResolverFailuresAreDnsErrors) {
  const std::vector<std::expected<std::vector<std::string>, std::string>> answers = {
      std::unexpected(std::string("no answer from the resolver")),
      std::vector<std::string>{},
  };
  for (const auto& answer : answers) {
    HttpClientSettings settings;
    settings.resolver = [&](const std::string&) { return answer; };
    auto response = make_client(settings).get("http://updates.test/x");
    ASSERT_FALSE(response);
    EXPECT_THAT(response.error(), StartsWith("error sending request for url (http://updates.test/x): dns error"));
  }
}

TEST(HttpClientProxy, RequestsGoThroughTheProxy) {
  struct Case {
    std::string credentials;
    std::optional<std::string> authorization;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"player:pa%40ss@", "Basic cGxheWVyOnBhQHNz"},  // player:pa@ss
  };
  for (const auto& c : cases) {
    TestServer proxy;
    proxy.put("/game/manifest.json", "{}");
    HttpClientSettings settings;
    settings.proxy = "  " + c.credentials + "127.0.0.1:" + std::to_string(proxy.port()) + "\n";
    auto response = make_client(settings).get("http://updates.test/game/manifest.json");
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->body, "{}");
    const auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "http://updates.test/game/manifest.json");
    EXPECT_EQ(requests[0].path, "/game/manifest.json");
    const auto authorization = requests[0].headers.find("proxy-authorization");
    EXPECT_EQ(authorization == requests[0].headers.end() ? std::nullopt : std::optional(authorization->second),
              c.authorization);
  }
}

// An HTTPS proxy is spoken to over TLS and its certificate is checked.
TEST(HttpClientProxy, HttpsProxyIsReachedOverVerifiedTls) {
  TestServer proxy(TestServer::Scheme::Https);
  proxy.put("/game/manifest.json", "{}");
  HttpClientSettings settings;
  settings.proxy = "https://127.0.0.1:" + std::to_string(proxy.port());
  settings.extra_ca_file = proxy.ca_file().string();
  auto response = make_client(settings).get("http://updates.test/game/manifest.json");
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->body, "{}");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://updates.test/game/manifest.json");

  settings.extra_ca_file.clear();
  auto untrusted = make_client(settings).get("http://updates.test/game/manifest.json");
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(proxy.requests().size(), 1u) << "nothing is sent to a proxy whose certificate is unknown";
}

TEST(HttpClientProxy, UnreachableProxyIsNamedWithoutItsPassword) {
  HttpClientSettings settings;
  settings.proxy = "http://player:hunter22@127.0.0.1:" + std::to_string(closed_port());
  auto response = make_client(settings).get("http://updates.test/x");
  ASSERT_FALSE(response);
  EXPECT_THAT(response.error(), HasSubstr("connection refused (through the proxy http://127.0.0.1:"));
  EXPECT_THAT(response.error(), Not(HasSubstr("hunter22")));
}

// What a resumed download relies on to tell whether an answer continues
// its kept bytes: the start, and the whole length a 416 gives.
TEST(ContentRange, ReadsBothFormsAndNothingElse) {
  struct Case {
    std::string value;
    std::optional<uint64_t> first;
    std::optional<uint64_t> last;
    std::optional<uint64_t> length;
  };
  const std::vector<Case> readable = {
      {"bytes 1000-2999/3000", 1000, 2999, 3000},
      {" Bytes\t0-0/1 ", 0, 0, 1},
      {"bytes 5-9/*", 5, 9, std::nullopt},
      {"bytes */3000", std::nullopt, std::nullopt, 3000},
      {"bytes 0-18446744073709551614/18446744073709551615", 0, 18446744073709551614ULL, 18446744073709551615ULL},
  };
  for (const Case& c : readable) {
    const auto range = parse_content_range(c.value);
    ASSERT_TRUE(range) << c.value;
    EXPECT_EQ(range->span.has_value(), c.first.has_value()) << c.value;
    if (range->span) {
      EXPECT_EQ(range->span->first, *c.first) << c.value;
      EXPECT_EQ(range->span->last, *c.last) << c.value;
    }
    EXPECT_EQ(range->complete_length, c.length) << c.value;
  }
  for (const std::string value : {"", "bytes", "bytes ", "bytes 1000-/3000", "bytes -5/3000", "bytes 5-4/3000",
                                  "bytes 0-3000/3000", "bytes */*", "bytes 1-2", "items 1-2/3", "bytes1-2/3",
                                  "bytes +1-2/3", "bytes 1-2/3x", "bytes 0-1/18446744073709551616"}) {
    EXPECT_FALSE(parse_content_range(value)) << value;
  }
}

}  // namespace
}  // namespace launcher::net
