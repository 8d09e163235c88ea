// What the GTK window and web view share inside the platform layer.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>

#include "platform/window.h"
#include "platform/window_geometry.h"

namespace launcher::platform {

struct Window::Native {
  GtkWindow* window = nullptr;  // owned: destroyed with the Native
  Rgba background;
  std::function<void()> on_close_request;
  std::unique_ptr<WindowGeometry> geometry;

  ~Native() {
    if (window != nullptr) gtk_widget_destroy(GTK_WIDGET(window));
  }
};

}  // namespace launcher::platform
