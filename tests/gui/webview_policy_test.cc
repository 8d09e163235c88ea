// The policy that bounds where the page's scripts may connect to.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/webview.h"

namespace launcher {
namespace {

TEST(PageConnectPolicy, NamesEachFeedAddressExactlyOrNothing) {
  struct Case {
    std::vector<std::string> addresses;
    std::string policy;
  };
  const Case cases[] = {
      {{}, "connect-src 'none'"},
      {{"http://127.0.0.1:8080/updater/news.json"}, "connect-src http://127.0.0.1:8080/updater/news.json"},
      // The query and the fragment are never looked at.
      {{"https://news.example/feed.json?lang=ru#top"}, "connect-src https://news.example/feed.json"},
      // An address without a path opens its whole host.
      {{"https://news.example"}, "connect-src https://news.example/"},
      {{"https://news.example/a;b,c'd"}, "connect-src https://news.example/a%3Bb%2Cc%27d"},
      // What would end the source or the directive is written encoded.
      {{"https://news.example/feed.json https://other.example/"},
       "connect-src https://news.example/feed.json%20https://other.example/"},
      {{"https://news.example/feed.json%20https:"}, "connect-src https://news.example/feed.json%20https:"},
      {{"https://Bücher.example/news.json"}, "connect-src https://xn--bcher-kva.example/news.json"},
      {{"https://news.example/n.json", "http://[::1]:81/c.json", "https://news.example/n.json"},
       "connect-src https://news.example/n.json http://[::1]:81/c.json"},
      // Neither a web address nor one a policy can name: nothing opens.
      {{"", "file:///etc/passwd", "javascript:alert(1)", "https://*.example/x", "https:///x", "news.example/x",
        "https://bad_host.example/x"},
       "connect-src 'none'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::page_connect_policy(c.addresses), c.policy) << ::testing::PrintToString(c.addresses);
  }
}

}  // namespace
}  // namespace launcher
