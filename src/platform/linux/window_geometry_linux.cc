// Stand-in until the GTK window geometry is merged: reports that the window
// cannot be placed, so its position is neither restored nor saved.
#include "platform/linux/window_geometry_gtk.h"

namespace launcher::platform {
namespace {

class UnplacedWindow final : public WindowGeometry {
 public:
  [[nodiscard]] bool can_place_window() const override { return false; }
  [[nodiscard]] ScreenRect outer_rect() const override { return {}; }
  void set_outer_position(int32_t /*x*/, int32_t /*y*/) override {}
  [[nodiscard]] std::vector<ScreenRect> monitors() const override { return {}; }
  [[nodiscard]] std::optional<ScreenRect> nearest_monitor() const override { return std::nullopt; }
};

}  // namespace

std::unique_ptr<WindowGeometry> make_gtk_window_geometry(GtkWindow* /*window*/) {
  return std::make_unique<UnplacedWindow>();
}

}  // namespace launcher::platform
