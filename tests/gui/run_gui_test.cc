// What the window is given before it exists: its size, the page document in
// either mode and the web view's data folder.
#include "gui/run_gui.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/log_capture.h"
#include "core/scoped_env.h"
#include "support/temp_dir.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;

TEST(WindowInnerSize, TheBundlesSizeWithA400By300Floor) {
  const struct {
    uint32_t width, height;
    WindowSize expected;
  } cases[] = {
      {0, 0, {400, 300}}, {399, 299, {400, 300}}, {400, 300, {400, 300}}, {1200, 750, {1200, 750}},
      {4000000000u, 1, {4000000000u, 300}},
  };
  for (const auto& c : cases) {
    LauncherBundle bundle;
    bundle.window_width = c.width;
    bundle.window_height = c.height;
    EXPECT_EQ(window_inner_size(bundle), c.expected) << c.width << " x " << c.height;
  }
}

class PageDocumentChoice : public ::testing::Test {
 protected:
  [[nodiscard]] fs::path page() const { return dir_.path() / kPreviewPagePath; }
  testing::TempDir dir_;
  testing::LogCapture log_;
};

TEST_F(PageDocumentChoice, NormalModeAlwaysShowsTheBuiltInPage) {
  (void)dir_.write(std::string(kPreviewPagePath), "<p>on disk</p>");
  const PageDocument document = choose_page_document(false, "built in", dir_.path());
  EXPECT_EQ(document.html, "built in");
  EXPECT_FALSE(document.watched_path);
  EXPECT_EQ(log_.out(), "");
}

TEST_F(PageDocumentChoice, PreviewShowsAndWatchesThePageFile) {
  (void)dir_.write(std::string(kPreviewPagePath), "<p>on disk</p>");
  const PageDocument document = choose_page_document(true, "built in", dir_.path());
  EXPECT_EQ(document.html, "<p>on disk</p>");
  EXPECT_EQ(document.watched_path, page());
  EXPECT_NE(log_.out().find("[INFO] Предпросмотр: HTML с диска " + page().string() +
                            " (автообновление при сохранении)\n"),
            std::string::npos)
      << log_.out();
}

TEST_F(PageDocumentChoice, APageFileThatIsNotUtf8IsWatchedButNotShown) {
  (void)dir_.write(std::string(kPreviewPagePath), "<p>\xFF\xFE</p>");
  const PageDocument document = choose_page_document(true, "built in", dir_.path());
  EXPECT_EQ(document.html, "built in");
  EXPECT_EQ(document.watched_path, page());
}

TEST_F(PageDocumentChoice, WithoutThePageFileTheBuiltInPageAndNothingWatched) {
  for (const bool as_folder : {false, true}) {
    if (as_folder) fs::create_directories(page());
    const PageDocument document = choose_page_document(true, "built in", dir_.path());
    EXPECT_EQ(document.html, "built in");
    EXPECT_FALSE(document.watched_path);
    EXPECT_NE(log_.out().find("[INFO] Предпросмотр: нет " + page().string() + ", используется встроенный HTML\n"),
              std::string::npos)
        << log_.out();
  }
  // No current directory at all: the built-in page, silently.
  testing::LogCapture quiet;
  EXPECT_EQ(choose_page_document(true, "built in", std::nullopt).html, "built in");
  EXPECT_EQ(quiet.out(), "");
}

TEST(WebViewDataFolder, LocalFolderFirstThenRoamingThenThePlatformsOwn) {
  testing::ScopedEnv env;
  clear_user_folder_env(env);
  env.set("LOCALAPPDATA", "/l");
  env.set("APPDATA", "/r");
  EXPECT_EQ(webview_data_folder(), fs::path("/l/DovrikLauncher/WebView2"));
  env.unset("LOCALAPPDATA");
  EXPECT_EQ(webview_data_folder(), fs::path("/r/DovrikLauncher/WebView2"));
  env.set("APPDATA", "");  // set, though empty, counts
  EXPECT_EQ(webview_data_folder(), fs::path("DovrikLauncher/WebView2"));
  env.unset("APPDATA");
  env.set("XDG_DATA_HOME", "/xdg/data");
  EXPECT_EQ(webview_data_folder(), fs::path("/xdg/data/DovrikLauncher/WebView2"));
  env.unset("XDG_DATA_HOME");
  EXPECT_EQ(webview_data_folder(), fs::path("DovrikLauncher/WebView2"));  // no home either
}

}  // namespace
}  // namespace launcher
