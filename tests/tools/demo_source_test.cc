// The demo's update source as tools/demo_source.sh makes and serves it: the
// launcher's own readers take its bundle and configuration, and the patch
// engine installs the whole game from it over nginx.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/bundle.h"
#include "core/config.h"
#include "core/scoped_env.h"
#include "patch/download_fixture.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"
#include "tool_fixture.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_program;
using testing::TempDir;
using testing::ToolRun;

class DemoSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::NginxServer::available()) GTEST_SKIP() << "nginx is not installed";
    env_.set("DEMO_PUBLISH", PUBLISH_BINARY);
    env_.set("DEMO_RATE", "0");
    env_.set("LOCALAPPDATA", (temp_.path() / "appdata").string());
    env_.set("APPDATA", (temp_.path() / "appdata").string());
  }
  void TearDown() override {
    if (started_) (void)script({"stop", dir().string()});
  }

  ToolRun script(const std::vector<std::string>& args) {
    return run_program(temp_.path(), "bash", [&] {
      std::vector<std::string> all = {DEMO_SOURCE_SCRIPT};
      all.insert(all.end(), args.begin(), args.end());
      return all;
    }());
  }
  [[nodiscard]] fs::path dir() const { return temp_.path() / "demo"; }

  TempDir temp_;
  testing::ScopedEnv env_;
  bool started_ = false;
};

// A file tree as relative path and content, for comparing folders.
std::vector<std::pair<std::string, std::string>> tree(const fs::path& folder) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& item : fs::recursive_directory_iterator(folder)) {
    if (item.is_regular_file()) files.emplace_back(item.path().lexically_relative(folder).string(), read_file(item));
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST_F(DemoSourceTest, LauncherReadsTheBundleAndInstallsTheGameFromTheServedSource) {
  const ToolRun prepared = script({"prepare", dir().string()});
  ASSERT_EQ(prepared.exit_code, 0) << prepared.err;
  const ToolRun started = script({"start", dir().string()});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  started_ = true;

  auto bundle = parse_launcher_bundle(read_file(dir() / "demo_bundle.toml"));
  ASSERT_TRUE(bundle) << bundle.error();
  const std::string key = read_file(dir() / "keys/demo.pub").substr(0, 64);
  EXPECT_EQ(bundle->manifest_public_key, key);
  EXPECT_EQ(bundle->updater_version, "1.0.16");
  ASSERT_EQ(bundle->update_mirrors.size(), 2U);
  EXPECT_EQ(bundle->update_mirrors[0].url, bundle->update_server_url);
  EXPECT_EQ(bundle->update_mirrors[1].url, (dir() / "updates").string());
  auto config = parse_config_text(read_file(dir() / "run/config.toml"));
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->game.game_exe, "system/qx.exe");

  // The descriptor offers a newer build whose digest matches what is served.
  const auto descriptor = nlohmann::json::parse(read_file(dir() / "updates/updater/version.json"));
  EXPECT_EQ(descriptor["version"], "1.0.17");
  EXPECT_EQ(descriptor["sha256"], testing::sha256_hex(read_file(dir() / "updates/updater/Launcher.exe")));
  // The offered build's bundle differs in its version alone; a build made
  // from it later takes the stand-in's place.
  auto offered_bundle = parse_launcher_bundle(read_file(dir() / "demo_bundle_offered.toml"));
  ASSERT_TRUE(offered_bundle) << offered_bundle.error();
  EXPECT_EQ(offered_bundle->updater_version, "1.0.17");
  EXPECT_EQ(offered_bundle->update_server_url, bundle->update_server_url);
  EXPECT_EQ(offered_bundle->manifest_public_key, key);
  const fs::path build = temp_.write("next/launcher", "the second build");
  const ToolRun offered = script({"offer", dir().string(), build.string()});
  ASSERT_EQ(offered.exit_code, 0) << offered.err;
  EXPECT_EQ(read_file(dir() / "updates/updater/Launcher.exe"), "the second build");
  EXPECT_EQ(nlohmann::json::parse(read_file(dir() / "updates/updater/version.json"))["sha256"],
            testing::sha256_hex("the second build"));
  // Feeds in two languages; featured servers with countdowns in every page language.
  for (const char* feed : {"news", "changelog"}) {
    const auto data = nlohmann::json::parse(read_file(dir() / "updates/updater" / (std::string(feed) + ".json")));
    EXPECT_FALSE(data[feed]["ru"].empty()) << feed;
    EXPECT_FALSE(data[feed]["en"].empty()) << feed;
  }
  for (const char* lang : {"ru", "uk", "en"}) {
    const auto servers = nlohmann::json::parse(read_file(dir() / "site" / lang / "api/home-hero-servers"));
    EXPECT_EQ(servers["rows"].size(), 3U) << lang;
    EXPECT_EQ(servers["rows"][1]["secondaries"][0]["type"], "starts_at") << lang;
  }

  // Both sources of the bundle install the release exactly, the served one
  // through nginx and the folder one directly.
  for (const auto& mirror : bundle->update_mirrors) {
    const fs::path game = temp_.path() / ("game-" + mirror.name);
    testing::InstallContext install(game, mirror.url, bundle->manifest_public_key);
    auto manifest = install.update();
    ASSERT_TRUE(manifest) << mirror.name << ": " << manifest.error() << "\n" << install.journal();
    EXPECT_GE(manifest->files.size(), 30U);
    EXPECT_EQ(tree(game), tree(dir() / "release")) << mirror.name;
  }
  const std::string access = read_file(dir() / "nginx/access.log");
  EXPECT_NE(access.find("GET /updates/game/data/maps/map%2001.pak.zst 200"), std::string::npos) << access;

  const ToolRun checked = script({"check", dir().string()});
  EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
}

}  // namespace
}  // namespace launcher
