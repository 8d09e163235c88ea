// What the launcher needs to know about where its window is and which
// monitors there are: rectangles in the system's physical screen pixels,
// read and set through the platform's own window.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace launcher::platform {

// Edges of a rectangle: right and bottom are one past the last pixel.
struct ScreenRect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;

  bool operator==(const ScreenRect&) const = default;
};

// The position side of a top-level window. The platform's window implements
// it; the launcher's position store works only through it.
class WindowGeometry {
 public:
  virtual ~WindowGeometry() = default;

  // False where the system does not let a client place its own window
  // (Wayland): the position is then neither restored nor saved.
  [[nodiscard]] virtual bool can_place_window() const = 0;
  // The window's outer rectangle, decorations included.
  [[nodiscard]] virtual ScreenRect outer_rect() const = 0;
  // Moves the window so that its outer rectangle starts at (x, y).
  virtual void set_outer_position(int32_t x, int32_t y) = 0;
  // The full rectangles (not the work areas) of the monitors, in the
  // system's order.
  [[nodiscard]] virtual std::vector<ScreenRect> monitors() const = 0;
  // The full rectangle of the monitor nearest to the window; none when the
  // system has no monitor at all.
  [[nodiscard]] virtual std::optional<ScreenRect> nearest_monitor() const = 0;
};

}  // namespace launcher::platform
