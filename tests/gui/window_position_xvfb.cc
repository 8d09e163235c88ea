// The position store with real GTK windows on a real X server (run under
// Xvfb by tests/gui/window_position_run, also with GDK_SCALE=2). Positions
// are checked from outside with xdotool, in the server's own pixels.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/scoped_env.h"
#include "gui/window_position.h"
#include "platform/linux/window_geometry_gtk.h"
#include "support/temp_dir.h"

// After GoogleTest: Xlib's macros (None, Bool) would break its headers.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace launcher {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

// Logical size of the test window, as the launcher's window is sized.
constexpr int kWidth = 400;
constexpr int kHeight = 300;

std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// Runs the GTK loop until `done` holds; the limit trips only on a hang.
bool pump_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Point& p) { return out << "(" << p.x << ", " << p.y << ")"; }

// A borderless, fixed-size top-level window like the launcher's.
class TestWindow {
 public:
  TestWindow() : window_(GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL))) {
    gtk_window_set_decorated(window_, FALSE);
    gtk_window_set_resizable(window_, FALSE);
    gtk_window_set_default_size(window_, kWidth, kHeight);
    geometry_ = platform::make_gtk_window_geometry(window_);
  }
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;
  ~TestWindow() {
    geometry_.reset();
    gtk_widget_destroy(GTK_WIDGET(window_));
    pump_until([] { return true; });
  }

  platform::WindowGeometry& geometry() { return *geometry_; }

  void show() {
    gtk_widget_show_all(GTK_WIDGET(window_));
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window_)) && !server_position().empty(); }));
  }

  [[nodiscard]] unsigned long xid() const { return gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window_))); }

  // "x,y" of the window as the X server has it.
  [[nodiscard]] std::string server_position() const {
    if (gtk_widget_get_window(GTK_WIDGET(window_)) == nullptr) return {};
    const std::string out = command_output("xdotool getwindowgeometry " + std::to_string(xid()) + " 2>/dev/null");
    const auto at = out.find("Position: ");
    if (at == std::string::npos) return {};
    return out.substr(at + 10, out.find(' ', at + 10) - at - 10);
  }

  // Waits until the server, and GTK after it, has the window at `expected`.
  ::testing::AssertionResult is_at(Point expected) {
    const std::string wanted = std::to_string(expected.x) + "," + std::to_string(expected.y);
    const bool arrived = pump_until([&] {
      const auto outer = geometry_->outer_rect();
      return server_position() == wanted && Point{outer.left, outer.top} == expected;
    });
    if (arrived) return ::testing::AssertionSuccess();
    const auto outer = geometry_->outer_rect();
    return ::testing::AssertionFailure() << "server has " << server_position() << ", GTK " << Point{outer.left, outer.top}
                                         << ", wanted " << expected;
  }

 private:
  GtkWindow* window_;
  std::unique_ptr<platform::WindowGeometry> geometry_;
};

class WindowPositionOnX : public ::testing::Test {
 protected:
  WindowPositionOnX() {
    env_.set("APPDATA", dir_.path().string());
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = gdk_display_get_monitor(display, 0);
    scale_ = gdk_monitor_get_scale_factor(monitor);
  }

  [[nodiscard]] fs::path state_file() const { return dir_.path() / "DovrikLauncher/launcher_window_state.toml"; }

  // The window centred on the 1280 × 800 screen, in server pixels.
  [[nodiscard]] Point centre() const { return {(1280 - kWidth * scale_) / 2, (800 - kHeight * scale_) / 2}; }

  testing::TempDir dir_;
  testing::ScopedEnv env_;
  int scale_ = 1;
};

TEST_F(WindowPositionOnX, OneMonitorOfTheScreensSize) {
  TestWindow window;
  ASSERT_TRUE(window.geometry().can_place_window());
  const auto monitors = window.geometry().monitors();
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0], (platform::ScreenRect{0, 0, 1280, 800}));
  EXPECT_EQ(window.geometry().nearest_monitor(), monitors[0]);
  const auto outer = window.geometry().outer_rect();
  EXPECT_EQ(outer.right - outer.left, kWidth * scale_);
  EXPECT_EQ(outer.bottom - outer.top, kHeight * scale_);
}

TEST_F(WindowPositionOnX, MovedClosedAndOpenedAgainComesBackAtTheSamePlace) {
  const Point moved_to{124, 78};
  {
    TestWindow window;
    restore_window_position(window.geometry());  // no file yet: centred
    window.show();
    ASSERT_TRUE(window.is_at(centre()));
    // The player drags the window; the X server moves it.
    std::system(("xdotool windowmove " + std::to_string(window.xid()) + " " + std::to_string(moved_to.x) + " " +
                 std::to_string(moved_to.y))
                    .c_str());
    ASSERT_TRUE(window.is_at(moved_to));
    ASSERT_TRUE(save_window_state(window.geometry()).has_value());
  }
  EXPECT_EQ(read_file(state_file()), "x = 124\ny = 78\n");

  TestWindow reopened;
  restore_window_position(reopened.geometry());
  reopened.show();
  EXPECT_TRUE(reopened.is_at(moved_to));
}

TEST_F(WindowPositionOnX, PartlyOffTheLeftEdgeStaysThere) {
  dir_.write("DovrikLauncher/launcher_window_state.toml", "x = -200\ny = 40\n");
  TestWindow window;
  restore_window_position(window.geometry());
  window.show();
  EXPECT_TRUE(window.is_at({-200, 40}));
}

TEST_F(WindowPositionOnX, SavedOffEveryMonitorIsCentred) {
  dir_.write("DovrikLauncher/launcher_window_state.toml", "x = 1250\ny = 100\n");
  TestWindow window;
  restore_window_position(window.geometry());
  window.show();
  EXPECT_TRUE(window.is_at(centre()));
}

}  // namespace
}  // namespace launcher

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "window_position_xvfb: no X display (run it through tests/gui/window_position_run)\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
