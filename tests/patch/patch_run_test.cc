// The benchmark driver as the benchmarks run it: its client follows the
// [network] section, so a mirror that stalls cannot hang a run.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/config.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace launcher {
namespace {

TEST(PatchRun, StalledMirrorEndsAtTheWholeRequestLimit) {
#ifndef LAUNCHER_PATCH_RUN
  GTEST_SKIP() << "built without the benchmark drivers";
#else
  testing::TestServer server;
  server.put("/game/manifest.json", R"({"version":"1","base_url":"","files":[]})");
  testing::Fault stalled;
  stalled.chunk_delay = std::chrono::minutes(5);
  server.set_fault("/game/manifest.json", stalled);

  testing::TempDir dir;
  std::string config(default_config_text());
  const std::string limit = "read_timeout_sec = 30";
  ASSERT_NE(config.find(limit), std::string::npos);
  config.replace(config.find(limit), limit.size(), "read_timeout_sec = 1");
  const auto config_path = dir.write("config.toml", config);

  // `timeout` ends a run that hangs, with status 124.
  const std::string command =
      fmt::format("timeout 120 '{}' --source '{}' --game '{}' --config '{}' >'{}' 2>'{}'", LAUNCHER_PATCH_RUN,
                  server.base_url(), (dir.path() / "game").string(), config_path.string(),
                  (dir.path() / "out").string(), (dir.path() / "err").string());
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  const std::string err = testing::read_file(dir.path() / "err");
  EXPECT_EQ(WEXITSTATUS(status), 1) << err;
  EXPECT_TRUE(err.starts_with("patch_run: fetch failed: Ошибка чтения манифеста: ")) << err;
  EXPECT_NE(err.find("operation timed out"), std::string::npos) << err;
#endif
}

// A local source whose manifest or signature is a link to a device that
// blocks every read (/dev/ptmx) or never ends (/dev/zero) ends the run at
// once with the manifest's error, never waiting on the device.
TEST(PatchRun, ADeviceInPlaceOfTheManifestEndsTheRunAtOnce) {
#ifndef LAUNCHER_PATCH_RUN
  GTEST_SKIP() << "built without the benchmark drivers";
#else
  // Any 64 hex digits: the signature is never read far enough to verify.
  const std::string key(64, 'a');
  struct Case {
    const char* device;
    const char* linked;  // the file under "game/" that is the link
    std::string key;
    std::string error;   // with "{}" for the manifest's path
  };
  const Case cases[] = {
      {"/dev/ptmx", "manifest.json", "", "Ошибка чтения локального манифеста {}: not a regular file"},
      {"/dev/zero", "manifest.json", "", "Ошибка чтения локального манифеста {}: not a regular file"},
      {"/dev/ptmx", "manifest.sig", key, "Подпись манифеста (manifest.sig) не найдена, но проверка включена"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.linked) + " -> " + c.device);
    testing::TempDir dir;
    const auto manifest = dir.write("source/game/manifest.json", R"({"version":"1","base_url":"","files":[]})");
    std::filesystem::remove(dir.path() / "source" / "game" / c.linked);
    std::filesystem::create_symlink(c.device, dir.path() / "source" / "game" / c.linked);
    // `timeout` ends a run that hangs, with status 124.
    const std::string command = fmt::format(
        "timeout 120 '{}' --source '{}' --game '{}' {} >'{}' 2>'{}'", LAUNCHER_PATCH_RUN,
        (dir.path() / "source").string(), (dir.path() / "game").string(), c.key.empty() ? "" : "--key " + c.key,
        (dir.path() / "out").string(), (dir.path() / "err").string());
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    const std::string err = testing::read_file(dir.path() / "err");
    EXPECT_EQ(WEXITSTATUS(status), 1) << err;
    EXPECT_EQ(err, "patch_run: fetch failed: " + fmt::format(fmt::runtime(c.error), manifest.string()) + "\n");
  }
#endif
}

}  // namespace
}  // namespace launcher
