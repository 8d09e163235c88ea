// The web engine's renderer choice made before the window exists.
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/scoped_env.h"
#include "platform/webview.h"
#include "support/temp_dir.h"

namespace launcher {
namespace {

TEST(WebViewEnvironment, ARenderNodeIsAGpuTheUserMayOpen) {
  testing::TempDir dri;
  EXPECT_FALSE(platform::has_usable_render_node(dri.path()));
  EXPECT_FALSE(platform::has_usable_render_node(dri.path() / "missing"));
  (void)dri.write("card0", "");
  EXPECT_FALSE(platform::has_usable_render_node(dri.path()));
  (void)dri.write("renderD128", "");
  EXPECT_TRUE(platform::has_usable_render_node(dri.path()));
}

TEST(WebViewEnvironment, TheDmaBufRendererIsSwitchedOffOnlyWithoutAGpuAndNeverOverridden) {
  testing::ScopedEnv env;
  env.set("WEBKIT_DISABLE_DMABUF_RENDERER", "0");
  platform::prepare_web_view_environment();
  EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "0");

  env.unset("WEBKIT_DISABLE_DMABUF_RENDERER");
  platform::prepare_web_view_environment();
  const char* value = std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER");
  if (platform::has_usable_render_node()) {
    EXPECT_EQ(value, nullptr);
  } else {
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, "1");
  }
}

}  // namespace
}  // namespace launcher
