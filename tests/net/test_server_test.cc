#include "support/test_server.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/http_client.h"
#include "support/temp_dir.h"

namespace launcher::testing {
namespace {

TEST(TestServer, ServesMemoryBeforeTheFolderAndNothingOutsideIt) {
  TempDir outside;
  outside.write("secret.txt", "outside");
  TempDir root;
  root.write("game/data.bin", "from disk");
  root.write("both.txt", "disk copy");

  TestServer server;
  server.serve_folder(root.path());
  server.put("/both.txt", "memory copy");
  Fault override_fault;
  override_fault.body_override = "wrong bytes";
  server.set_fault("/game/data.bin.zst", override_fault);

  struct Case {
    std::string path;
    long status;
    std::string body;
  };
  const std::string escape = "/%2e%2e/" + outside.path().filename().string() + "/secret.txt";
  const std::vector<Case> cases = {
      {"/game/data.bin", 200, "from disk"},
      {"/both.txt", 200, "memory copy"},
      {"/game/data.bin.zst", 200, "wrong bytes"},
      {"/game", 404, "not found"},
      {escape, 404, "not found"},
  };
  const net::HttpClient client;
  for (const auto& c : cases) {
    auto response = client.get(server.url(c.path));
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->head.status, c.status) << c.path;
    EXPECT_EQ(response->body, c.body) << c.path;
  }
  ASSERT_TRUE(client.head(server.url("/game/data.bin")));
  EXPECT_EQ(server.request_count("/game/data.bin"), 2);
  EXPECT_EQ(server.requests().back().method, "HEAD");
}

TEST(TestServer, RangesOfFolderFiles) {
  TempDir root;
  root.write("big.bin", std::string(100000, 'x') + "tail");
  TestServer server;
  server.serve_folder(root.path());
  Fault small_chunks;
  small_chunks.chunk_size = 1000;
  server.set_fault("/big.bin", small_chunks);
  auto response = net::HttpClient().get(server.url("/big.bin"), {{"Range", "bytes=99998-"}});
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->head.status, 206);
  EXPECT_EQ(response->body, "xxtail");
}

}  // namespace
}  // namespace launcher::testing
