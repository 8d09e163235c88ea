// The position side of a GTK top-level window, for the launcher's position
// store. Linux only: the window code includes it to hand its GtkWindow over.
#pragma once

#include <gtk/gtk.h>

#include <memory>

#include "platform/window_geometry.h"

namespace launcher::platform {

// Reads and moves `window` in physical pixels (GDK's application pixels times
// the scale factor), its frame included; monitors are GDK's full monitor
// rectangles. Placement works on X11 only: under Wayland a client cannot
// place its window. `window` must outlive the object; use it on the GTK
// thread.
[[nodiscard]] std::unique_ptr<WindowGeometry> make_gtk_window_geometry(GtkWindow* window);

}  // namespace launcher::platform
