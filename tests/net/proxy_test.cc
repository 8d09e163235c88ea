#include "net/proxy.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace launcher::net {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(ParseProxy, ReadsAddressesAndBareHostPorts) {
  struct Case {
    std::string text;
    ProxyAddress expected;
  };
  const std::vector<Case> cases = {
      {"http://proxy.lan:3128", {ProxyKind::Http, "proxy.lan", 3128, "", ""}},
      {"  127.0.0.1:8080\t\n", {ProxyKind::Http, "127.0.0.1", 8080, "", ""}},
      {"\u00a0proxy.lan:3128\u3000", {ProxyKind::Http, "proxy.lan", 3128, "", ""}},
      {"localhost:3128", {ProxyKind::Http, "localhost", 3128, "", ""}},
      {"proxy.lan", {ProxyKind::Http, "proxy.lan", 80, "", ""}},
      {"HTTP://Proxy.Lan:1/", {ProxyKind::Http, "Proxy.Lan", 1, "", ""}},
      {"https://proxy.lan:8443", {ProxyKind::Https, "proxy.lan", 8443, "", ""}},
      {"HTTPS://gate", {ProxyKind::Https, "gate", 443, "", ""}},
      {"socks4://10.0.0.1:1080", {ProxyKind::Socks4, "10.0.0.1", 1080, "", ""}},
      {"socks4a://gate", {ProxyKind::Socks4a, "gate", 1080, "", ""}},
      {"socks5://gate:9050", {ProxyKind::Socks5, "gate", 9050, "", ""}},
      {"socks5h://[::1]:9050", {ProxyKind::Socks5h, "[::1]", 9050, "", ""}},
      {"user:pa%40ss@proxy.lan:3128", {ProxyKind::Http, "proxy.lan", 3128, "user", "pa@ss"}},
      {"socks5://me@gate:1", {ProxyKind::Socks5, "gate", 1, "me", ""}},
  };
  for (const auto& c : cases) {
    auto proxy = parse_proxy(c.text);
    ASSERT_TRUE(proxy) << c.text << ": " << proxy.error();
    ASSERT_TRUE(proxy->has_value()) << c.text;
    EXPECT_EQ(**proxy, c.expected) << c.text;
  }
}

TEST(ParseProxy, EmptyTextMeansNoProxy) {
  for (const std::string text : {"", "   ", "\t\r\n"}) {
    auto proxy = parse_proxy(text);
    ASSERT_TRUE(proxy) << proxy.error();
    EXPECT_FALSE(proxy->has_value());
  }
}

TEST(ParseProxy, RefusesTextsThatGiveNoUsableProxy) {
  for (const std::string text : {"ftp://proxy.lan:21", "quic://proxy.lan:443", "http://", "https://", "http://:8080",
                                 "proxy.lan:99999", "proxy.lan:0", "a b", "user:hunter22@"}) {
    auto proxy = parse_proxy(text);
    ASSERT_FALSE(proxy) << text;
    EXPECT_THAT(proxy.error(), HasSubstr("invalid proxy address")) << text;
    EXPECT_THAT(proxy.error(), Not(HasSubstr("hunter22")));
  }
}

TEST(ParseProxy, UrlLeavesTheCredentialsOut) {
  auto proxy = parse_proxy("socks5h://player:hunter22@gate:9050");
  ASSERT_TRUE(proxy && proxy->has_value());
  EXPECT_EQ((*proxy)->url(), "socks5h://gate:9050");
  EXPECT_EQ((*proxy)->password, "hunter22");
}

}  // namespace
}  // namespace launcher::net
