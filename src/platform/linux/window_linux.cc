// The launcher's window on GTK 3: a toplevel without decorations, with an
// RGBA visual where the screen offers one, painted in the background colour
// until the web view covers it.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <cstring>

#include "platform/linux/window_geometry_gtk.h"
#include "platform/linux/window_native_gtk.h"
#include "platform/window.h"

namespace launcher::platform {
namespace {

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

gboolean paint_background(GtkWidget* /*widget*/, cairo_t* cr, gpointer data) {
  const Rgba& colour = static_cast<Window::Native*>(data)->background;
  cairo_save(cr);
  cairo_set_source_rgba(cr, colour.red / 255.0, colour.green / 255.0, colour.blue / 255.0, colour.alpha / 255.0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_restore(cr);
  return FALSE;  // the children draw on top
}

gboolean on_delete_event(GtkWidget* /*widget*/, GdkEvent* /*event*/, gpointer data) {
  auto* native = static_cast<Window::Native*>(data);
  if (native->on_close_request) native->on_close_request();
  return TRUE;  // the window stays; the launcher ends the loop itself
}

GdkPixbuf* pixbuf_of(const RgbaImage& image) {
  auto* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                static_cast<int>(image.height), static_cast<int>(image.width * 4));
  g_bytes_unref(bytes);
  return pixbuf;
}

}  // namespace

std::optional<RgbaImage> decode_scaled_rgba(std::string_view encoded, uint32_t width, uint32_t height) {
  if (encoded.empty() || width == 0 || height == 0) return std::nullopt;
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  GError* error = nullptr;
  const bool written = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(encoded.data()),
                                               encoded.size(), &error) != FALSE;
  if (error != nullptr) g_clear_error(&error);
  const bool closed = gdk_pixbuf_loader_close(loader.get(), &error) != FALSE;
  if (error != nullptr) g_clear_error(&error);
  if (!written || !closed) return std::nullopt;
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());  // owned by the loader
  if (decoded == nullptr) return std::nullopt;

  GObjectPtr<GdkPixbuf> scaled(
      gdk_pixbuf_scale_simple(decoded, static_cast<int>(width), static_cast<int>(height), GDK_INTERP_BILINEAR));
  if (!scaled) return std::nullopt;
  if (!gdk_pixbuf_get_has_alpha(scaled.get())) {
    scaled.reset(gdk_pixbuf_add_alpha(scaled.get(), FALSE, 0, 0, 0));
    if (!scaled) return std::nullopt;
  }
  if (gdk_pixbuf_get_bits_per_sample(scaled.get()) != 8 || gdk_pixbuf_get_n_channels(scaled.get()) != 4) {
    return std::nullopt;
  }
  RgbaImage image{width, height, std::vector<uint8_t>(std::size_t{width} * height * 4)};
  const guchar* pixels = gdk_pixbuf_read_pixels(scaled.get());
  const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(scaled.get()));
  for (uint32_t row = 0; row < height; ++row) {
    std::memcpy(image.pixels.data() + std::size_t{row} * width * 4, pixels + row * stride, std::size_t{width} * 4);
  }
  return image;
}

Window::Window(std::unique_ptr<Native> native) : native_(std::move(native)) {}
Window::~Window() = default;

std::expected<std::unique_ptr<Window>, std::string> Window::create(EventLoop& /*loop*/, const WindowOptions& options) {
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (widget == nullptr) return std::unexpected(std::string("Не удалось создать окно"));
  auto native = std::make_unique<Native>();
  native->window = GTK_WINDOW(widget);
  native->background = options.background;

  GtkWindow* window = native->window;
  gtk_window_set_title(window, options.title.c_str());
  gtk_window_set_decorated(window, FALSE);
  gtk_window_set_resizable(window, FALSE);
  gtk_window_set_focus_on_map(window, TRUE);
  gtk_window_set_accept_focus(window, TRUE);
  gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_NORMAL);
  // A fixed inner size: the window is as large as its content asks and the
  // player cannot resize it.
  gtk_widget_set_size_request(widget, static_cast<int>(options.width), static_cast<int>(options.height));
  gtk_window_set_default_size(window, static_cast<int>(options.width), static_cast<int>(options.height));

  if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget)); visual != nullptr) {
    gtk_widget_set_visual(widget, visual);
  }
  gtk_widget_set_app_paintable(widget, TRUE);
  g_signal_connect(widget, "draw", G_CALLBACK(paint_background), native.get());
  g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete_event), native.get());

  if (options.icon && options.icon->pixels.size() == std::size_t{options.icon->width} * options.icon->height * 4) {
    GObjectPtr<GdkPixbuf> icon(pixbuf_of(*options.icon));
    if (icon) gtk_window_set_icon(window, icon.get());
  }

  // Realised (but not shown) so that the system has placed it and the
  // position store can read and move it.
  gtk_widget_realize(widget);
  native->geometry = make_gtk_window_geometry(window);
  return std::unique_ptr<Window>(new Window(std::move(native)));
}

void Window::show() {
  gtk_widget_show(GTK_WIDGET(native_->window));
  gtk_window_present(native_->window);
}

void Window::minimize() { gtk_window_iconify(native_->window); }

void Window::start_drag() {
  GtkWidget* widget = GTK_WIDGET(native_->window);
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  GdkWindow* root = gdk_screen_get_root_window(gtk_widget_get_screen(widget));
  if (pointer == nullptr || root == nullptr) return;
  // The pointer as the display server has it now, not as the last event
  // told: the page asks after its mouse press has come round, and a quick
  // click (a touchpad tap) has its button up again by then. A move begun
  // without the button held would follow the pointer until the next press.
  int x = 0;
  int y = 0;
  GdkModifierType state{};
  gdk_window_get_device_position(root, pointer, &x, &y, &state);
  if ((state & GDK_BUTTON1_MASK) == 0) return;
  // The web view holds the pointer since the button went down on it; the
  // window manager can only take the move over once it is released.
  gdk_seat_ungrab(seat);
  gtk_window_begin_move_drag(native_->window, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
}

void Window::on_close_request(std::function<void()> handler) { native_->on_close_request = std::move(handler); }

WindowGeometry& Window::geometry() { return *native_->geometry; }

}  // namespace launcher::platform
