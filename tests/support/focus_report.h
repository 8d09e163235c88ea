// Where the launcher page has the focus, and whether a player sees its ring:
// the focus probe written after the page (tests/gui/focus_probe.html)
// reports the page after every change of the focus and every key or button
// let go, through the host's feed_seen.json; each report read here comes
// with a screenshot that shows the page as reported, on which the ring
// round the focused control is measured.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/screen.h"
#include "support/wait.h"
#include "support/x11_window.h"

namespace launcher::testing {

// A box the page reports, in its own pixels (the page fills the window).
struct PageBox {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool hit = false;
};

// The box of a report's {x, y, w, h, hit}; none for anything else.
[[nodiscard]] std::optional<PageBox> page_box(const nlohmann::json& value);

// How much of a ring round `box` `now` shows that `before` did not: the
// pixels of the band 5 px either side of the box's edge (a round control's
// ring cuts its corners) that have the ring's amber now and had not before,
// over the length of the box's edge. The page's ring (2 px wide, 2 px out)
// gives about 2 all round, a round control's about 1.5; a box without one
// about 0.
[[nodiscard]] double new_ring(const Screenshot& now, const Screenshot& before, const XRect& window,
                              const PageBox& box);

// A ring is to be seen where at least half of it is; none where less than a
// tenth shows.
inline constexpr double kRingShown = 1.0;
inline constexpr double kNoRing = 0.2;

// A report of the probe and a screenshot that shows it.
struct FocusSeen {
  nlohmann::json page;
  Screenshot shot;
};

// Of `seen`, the one whose focus is farthest from that of `target`: its
// ring cannot reach into the band round target's control, so that a ring
// there is target's own.
[[nodiscard]] const FocusSeen& farthest_from(const std::vector<FocusSeen>& seen, const FocusSeen& target);

class FocusReports {
 public:
  // Reads the reports from `seen_state` (the host's feed_seen.json) of the
  // page that fills `window`.
  FocusReports(std::filesystem::path seen_state, XRect window);

  // The first report after the last one returned that `matches` (any when
  // null), once a screenshot shows the page as reported; none once `limit`
  // has passed.
  [[nodiscard]] std::optional<FocusSeen> next(const std::function<bool(const nlohmann::json&)>& matches,
                                              std::chrono::milliseconds limit = kHangLimit);
  // The first after the last one returned with the focus on `name`.
  [[nodiscard]] std::optional<FocusSeen> focus_on(const std::string& name);

  // How much of a ring the control with the focus in `now` shows against
  // `before` (new_ring); 0 when no control has it.
  [[nodiscard]] double ring(const FocusSeen& now, const FocusSeen& before) const;
  [[nodiscard]] const XRect& window() const { return window_; }

 private:
  std::filesystem::path seen_state_;
  XRect window_;
  int last_ = 0;
};

}  // namespace launcher::testing
