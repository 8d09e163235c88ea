/*
 * Adapts a borrowed GtkWindow to the WindowGeometry interface. Rectangles go out in physical
 * pixels: GDK rectangles are multiplied by a scale factor. Positions come in as physical pixels
 * and are divided back with floor rounding. The window's rectangle is its frame extents once
 * mapped, else its requested position and size. The nearest monitor is found from the window's
 * centre, falling back to the primary monitor, then to the first.
 */
#include "platform/linux/window_geometry_gtk.h"

#include <gdk/gdkx.h>

namespace launcher::platform {
namespace {

// Scales the origin and the far corner separately, so x 10, width 100 and scale 2 give left 20 and
// right 220.
ScreenRect scaled(const GdkRectangle& rect, int scale) {
  return ScreenRect{rect.x * scale, rect.y * scale, (rect.x + rect.width) * scale, (rect.y + rect.height) * scale};
}

// Physical pixels back to GDK's application pixels, rounding toward minus
// infinity so that negative positions keep their side.
int to_application_pixels(int32_t value, int scale) {
  // A scale of 1, and also 0 or a negative one, returns the value unchanged.
  if (scale <= 1) return value;
  // For example, -3 at scale 2 gives -((3 + 1) / 2) = -2, where plain division would give -1; 3
  // gives 1.
  return value >= 0 ? value / scale : -((-value + scale - 1) / scale);
}

class GtkWindowGeometry final : public WindowGeometry {
 public:
  explicit GtkWindowGeometry(GtkWindow* window) : window_(window) {}

  // Any display other than X11 reports false.
  [[nodiscard]] bool can_place_window() const override { return GDK_IS_X11_DISPLAY(display()); }

  [[nodiscard]] ScreenRect outer_rect() const override {
    GdkRectangle rect{};
    if (GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
        gdk_window != nullptr && gtk_widget_get_mapped(GTK_WIDGET(window_))) {
      gdk_window_get_frame_extents(gdk_window, &rect);
    } else {
      // Not on screen yet: the place and size GTK will ask for when mapping.
      gtk_window_get_position(window_, &rect.x, &rect.y);
      gtk_window_get_size(window_, &rect.width, &rect.height);
    }
    // The window's own scale factor is used here, while monitor_rect uses each monitor's.
    return scaled(rect, scale());
  }

  void set_outer_position(int32_t x, int32_t y) override {
    const int factor = scale();
    gtk_window_move(window_, to_application_pixels(x, factor), to_application_pixels(y, factor));
  }

  [[nodiscard]] std::vector<ScreenRect> monitors() const override {
    std::vector<ScreenRect> rects;
    GdkDisplay* shown_on = display();
    const int count = gdk_display_get_n_monitors(shown_on);
    for (int i = 0; i < count; ++i) {
      // Null monitors are skipped, so the result can hold fewer than count rectangles.
      if (GdkMonitor* monitor = gdk_display_get_monitor(shown_on, i)) rects.push_back(monitor_rect(monitor));
    }
    return rects;
  }

  [[nodiscard]] std::optional<ScreenRect> nearest_monitor() const override {
    GdkDisplay* shown_on = display();
    const ScreenRect outer = outer_rect();
    const int factor = scale();
    // GDK answers with the monitor holding the point, else the nearest one.
    const int centre_x = to_application_pixels(outer.left + (outer.right - outer.left) / 2, factor);
    const int centre_y = to_application_pixels(outer.top + (outer.bottom - outer.top) / 2, factor);
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(shown_on, centre_x, centre_y);
    if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(shown_on);
    if (monitor == nullptr && gdk_display_get_n_monitors(shown_on) > 0) monitor = gdk_display_get_monitor(shown_on, 0);
    if (monitor == nullptr) return std::nullopt;
    return monitor_rect(monitor);
  }

 private:
  [[nodiscard]] GdkDisplay* display() const { return gtk_widget_get_display(GTK_WIDGET(window_)); }
  [[nodiscard]] int scale() const { return gtk_widget_get_scale_factor(GTK_WIDGET(window_)); }

  // Each monitor is scaled by its own factor, so mixed-scale setups give each monitor its own
  // physical size.
  static ScreenRect monitor_rect(GdkMonitor* monitor) {
    GdkRectangle rect{};
    gdk_monitor_get_geometry(monitor, &rect);
    return scaled(rect, gdk_monitor_get_scale_factor(monitor));
  }

  GtkWindow* window_;
};

}  // namespace

std::unique_ptr<WindowGeometry> make_gtk_window_geometry(GtkWindow* window) {
  return std::make_unique<GtkWindowGeometry>(window);
}

}  // namespace launcher::platform
