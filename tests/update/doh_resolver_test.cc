/*
 * Tests the DNS-over-HTTPS lookup against canned JSON bodies. The fixture serves each body from a
 * loopback HTTPS endpoint, and its client trusts that server through the server's CA file. The
 * tests check the shape of the request, which answer records count as addresses and in what order,
 * and the caps on address count and body size. They also check when an answer without a usable
 * address falls back to the system resolver, and which failures end the lookup instead.
 * Free-standing tests call resolve_host_via_doh and resolve_with_system directly.
 */
#include "update/doh_resolver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "update_fixture.h"

namespace launcher {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScriptedServer;
using testing::TestServer;

// The address every canned answer carries, so finding it in a result shows the answer itself was
// used.
const ResolvedAddress kFromAnswer{"203.0.113.7", 0};
// What the system gives for "localhost", so finding it in a result marks a fallback to the system.
const ResolvedAddress kLoopback{"127.0.0.1", 0};

// A resolver endpoint on a loopback HTTPS server signed by the test's own
// authority, as the public resolvers are reached by IP literal.
class DohResolverTest : public ::testing::Test {
 protected:
  // The client is built with the test server's CA file, which lets the HTTPS handshake succeed;
  // without it the lookup fails as in AnEndpointWithAnUntrustedCertificateFails.
  DohResolverTest()
      : server_(TestServer::Scheme::Https),
        resolver_(std::make_shared<const DohResolver>(server_.url("/dns-query"),
                                                      make_doh_query_client(server_.ca_file().string()))) {}

  // put replaces the body served at /dns-query, so a test can call this repeatedly with different
  // answers; the default host "localhost" makes any fallback visible as kLoopback.
  ResolveResult resolve_with_answer(const std::string& body, const std::string& host = "localhost") {
    server_.put("/dns-query", body);
    return resolver_->resolve(host);
  }

  TestServer server_;
  std::shared_ptr<const DohResolver> resolver_;
};

TEST_F(DohResolverTest, AsksForARecordsAsJson) {
  const auto found = resolve_with_answer(R"({"Status":0,"Answer":[{"type":1,"data":"203.0.113.7"}]})", "updates.test");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, std::vector<ResolvedAddress>{kFromAnswer});
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/dns-query?name=updates.test&type=A");
  EXPECT_EQ(requests[0].headers.at("accept"), "application/dns-json");
}

// Only entries whose type is the integer 1 and whose data is a dotted IPv4 string count. A type of
// "1" or 1.0, IPv6, names, leading zeros, a trailing NUL, non-string data and bare strings are
// skipped, which leaves .1 then .2.
TEST_F(DohResolverTest, TakesOnlyUsableARecordsInAnswerOrder) {
  const auto found = resolve_with_answer(R"({"Answer":[
      {"type":5,"data":"alias.example."},
      {"type":1,"data":"198.51.100.1"},
      {"type":"1","data":"198.51.100.9"},
      {"type":1.0,"data":"198.51.100.9"},
      {"type":1,"data":"::1"},
      {"type":1,"data":"host.example"},
      {"type":1,"data":"198.51.100.001"},
      {"type":1,"data":"198.51.100.3\u0000"},
      {"type":1,"data":"198.51.100.2"},
      {"type":1,"data":7},
      "198.51.100.9"]})");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (std::vector<ResolvedAddress>{{"198.51.100.1", 0}, {"198.51.100.2", 0}}));
}

// "{"Answer":[...]}" with `count` A records 10.0.x.y after the given records.
std::string answer_with(std::size_t count, const std::string& leading = "") {
  std::string records = leading;
  for (std::size_t i = 0; i < count; ++i) {
    if (!records.empty()) records += ',';
    records += fmt::format(R"({{"type":1,"data":"10.0.{}.{}"}})", (i / 250) % 250, i % 250 + 1);
  }
  return R"({"Answer":[)" + records + "]}";
}

// However many addresses an answer lists, the lookup hands on only the
// first few usable ones, in answer order.
TEST_F(DohResolverTest, OnlyTheFirstUsableAddressesOfALongAnswer) {
  // The one usable leading record, then the first three generated ones; the alias and the
  // string-typed record before them are skipped.
  const std::vector<ResolvedAddress> first_four = {{"198.51.100.1", 0}, {"10.0.0.1", 0}, {"10.0.0.2", 0},
                                                   {"10.0.0.3", 0}};
  const std::string leading = R"({"type":5,"data":"alias."},{"type":"1","data":"198.51.100.9"},)"
                              R"({"type":1,"data":"198.51.100.1"})";
  const std::string answer = answer_with(1'500, leading);
  // Keeps the body under the byte bound, so any cut comes from the address cap and not from size.
  ASSERT_LT(answer.size(), kMaxDohAnswerBytes);
  const auto found = resolve_with_answer(answer, "updates.test");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, first_four);

  const auto addresses = resolver_->client_resolver()("updates.test");
  ASSERT_TRUE(addresses) << addresses.error();
  EXPECT_EQ(addresses->size(), kMaxDohAddresses);

  // Parsing 300,000 records directly, with no body bound involved, still yields the same first
  // four.
  EXPECT_EQ(doh_answer_addresses(nlohmann::json::parse(answer_with(300'000, leading))), first_four);
}

// An answer longer than the bound, announced or without end, fails the
// lookup while it arrives, without the system's resolution.
TEST_F(DohResolverTest, AnAnswerPastTheBoundFailsTheLookup) {
  const std::string padded = R"({"Answer":[{"type":1,"data":"203.0.113.7"}]})";
  // Trailing spaces keep the JSON valid while bringing the body to exactly the bound, which is
  // still accepted.
  const std::string at_bound = padded + std::string(kMaxDohAnswerBytes - padded.size(), ' ');
  const auto read = resolve_with_answer(at_bound, "localhost");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, std::vector<ResolvedAddress>{kFromAnswer});

  // One byte past the bound, or a 300,000-record body, fails with the same message, and no
  // fallback happens.
  for (const std::string& body : {at_bound + " ", answer_with(300'000)}) {
    const auto found = resolve_with_answer(body, "localhost");
    ASSERT_FALSE(found);
    EXPECT_THAT(found.error(), HasSubstr("response body too large (more than 65536 bytes)"));
  }
  // The server follows the body with 4096-byte space chunks and never ends it, so only the read
  // bound can stop the lookup.
  testing::Fault endless;
  endless.endless_tail = std::string(4096, ' ');
  server_.set_fault("/dns-query", endless);
  const auto found = resolve_with_answer(R"({"Answer":[)", "localhost");
  ASSERT_FALSE(found);
  EXPECT_THAT(found.error(), HasSubstr("response body too large (more than 65536 bytes)"));
}

TEST_F(DohResolverTest, AnAnswerWithoutAnAddressFallsBackToTheSystem) {
  // Each of these parses as JSON but holds no integer-type-1 record inside an "Answer" array, so
  // the system answers instead.
  const char* answers[] = {
      R"({"Answer":[]})",
      R"({"Status":3})",
      R"({"Answer":{"type":1,"data":"203.0.113.7"}})",
      R"([{"type":1,"data":"203.0.113.7"}])",
      R"({"Answer":[{"type":"1","data":"203.0.113.7"},{"type":1.0,"data":"203.0.113.7"}]})",
  };
  for (const char* answer : answers) {
    const auto found = resolve_with_answer(answer, "localhost");
    ASSERT_TRUE(found) << answer << ": " << found.error();
    EXPECT_THAT(*found, Contains(kLoopback)) << answer;
    EXPECT_THAT(*found, Not(Contains(kFromAnswer))) << answer;
  }
}

TEST_F(DohResolverTest, ABodyThatIsNotJsonFailsWithoutFallback) {
  const auto found = resolve_with_answer("<html>busy</html>", "localhost");
  ASSERT_FALSE(found);
  EXPECT_THAT(found.error(), HasSubstr("error decoding response body"));

  // A 404 with an empty body fails like any body that is not JSON.
  server_.set_fault("/dns-query", testing::status_fault(404));  // an empty body
  EXPECT_FALSE(resolver_->resolve("localhost"));
}

TEST(DohResolverStatusTest, AnErrorStatusIsReadLikeAnyAnswer) {
  // The HTTP status is ignored and only the body decides: HTML fails, "{}" falls back and a 503
  // carrying an answer is used.
  ScriptedServer server({
      {"/html", ScriptedServer::answer(404, "<html><body>Not Found</body></html>")},
      {"/empty-object", ScriptedServer::answer(404, "{}")},
      {"/answer", ScriptedServer::answer(503, R"({"Answer":[{"type":1,"data":"203.0.113.7"}]})")},
  });
  const net::HttpClient client = make_doh_query_client();
  EXPECT_FALSE(resolve_host_via_doh(server.base_url() + "/html", client, "localhost"));
  const auto fallback = resolve_host_via_doh(server.base_url() + "/empty-object", client, "localhost");
  ASSERT_TRUE(fallback);
  EXPECT_THAT(*fallback, Contains(kLoopback));
  const auto answered = resolve_host_via_doh(server.base_url() + "/answer", client, "localhost");
  ASSERT_TRUE(answered);
  EXPECT_EQ(*answered, std::vector<ResolvedAddress>{kFromAnswer});
}

TEST(DohResolverStatusTest, AnUnreachableEndpointFailsWithoutAskingTheSystem) {
  const auto found = resolve_host_via_doh(testing::refusing_url() + "/dns-query", make_doh_query_client(), "localhost");
  ASSERT_FALSE(found);
  EXPECT_THAT(found.error(), HasSubstr("connection refused"));
}

// The default client does not trust the test server's authority, so the handshake fails.
TEST(DohResolverStatusTest, AnEndpointWithAnUntrustedCertificateFails) {
  TestServer server(TestServer::Scheme::Https);
  server.put("/dns-query", R"({"Answer":[{"type":1,"data":"203.0.113.7"}]})");
  const auto found = resolve_host_via_doh(server.url("/dns-query"), make_doh_query_client(), "localhost");
  ASSERT_FALSE(found);
  EXPECT_THAT(found.error(), HasSubstr("certificate"));
}

TEST(SystemResolutionTest, LiteralsComeBackAtOnceAndNamesFromTheSystem) {
  EXPECT_EQ(*resolve_with_system("192.0.2.1"), (std::vector<ResolvedAddress>{{"192.0.2.1", 0}}));
  // The brackets are stripped from an IPv6 literal, and no lookup takes place.
  EXPECT_EQ(*resolve_with_system("[::1]"), (std::vector<ResolvedAddress>{{"::1", 0}}));
  const auto local = resolve_with_system("localhost");
  ASSERT_TRUE(local);
  EXPECT_THAT(*local, Contains(kLoopback));
}

}  // namespace
}  // namespace launcher
