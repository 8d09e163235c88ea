/*
 * Reads the focus probe's reports from the host's JSON state file, pairs each with a screenshot,
 * and measures on the pixels whether a focus ring appeared. FocusReports::next waits first for a
 * report newer than the last one it returned. It then waits for a screenshot whose corner number
 * is at least that report's step, so the picture is no older than the report. page_box, new_ring
 * and farthest_from work on those pairs: a report's box is placed in window pixels and compared
 * between two screenshots.
 */
#include "support/focus_report.h"

#include <cmath>
#include <fstream>
#include <string>
#include <utility>

namespace launcher::testing {
namespace {

using nlohmann::json;

// The report number painted in the window's corner; -1 when it shows none.
int painted_report(const Screenshot& shot, const XRect& window) {
  // The number sits in the pixel just inside the window's corner. Blue must be exactly 200; red is
  // then the low byte and green the high one, so red 5 and green 1 read as 261.
  const Rgb corner = shot.at(window.x + 1, window.y + 1);
  if (corner.b != 200) return -1;
  return corner.r + 256 * corner.g;
}

// The page's focus ring, its amber at 75 % over the dark dialogs and header.
bool ring_coloured(Rgb p) { return p.r >= 150 && p.r - p.b >= 90 && p.g >= 90 && p.g <= p.r - 20; }

// The first report after `after` that `matches`, of those written so far.
std::optional<json> written_report(const std::filesystem::path& seen_state, int after,
                                   const std::function<bool(const json&)>& matches) {
  std::ifstream in(seen_state);
  // Parsing without exceptions turns a missing or half-written file into a discarded value, which
  // fails the object check, so the caller's wait simply tries again.
  const json state = json::parse(in, nullptr, false);
  if (!state.is_object() || !state.contains("news") || !state["news"].is_object()) return std::nullopt;
  std::optional<json> first;
  for (const auto& [key, value] : state["news"].items()) {
    // Each key of "news" is itself JSON text. Only four-element arrays of the form ["focus", any,
    // "step", page] count, and the page is the fourth element.
    const json entry = json::parse(key, nullptr, false);
    if (!entry.is_array() || entry.size() != 4 || entry[0] != "focus" || entry[2] != "step") continue;
    const json& page = entry[3];
    const int step = page.value("step", 0);
    // Keys need not come in step order, so this keeps the smallest step above `after` among the
    // matches. A report without a step reads as 0 and is skipped.
    if (step <= after || (first && step >= first->value("step", 0)) || (matches && !matches(page))) continue;
    first = page;
  }
  return first;
}

}  // namespace

std::optional<PageBox> page_box(const json& value) {
  if (!value.is_object()) return std::nullopt;
  return PageBox{value.value("x", 0.0), value.value("y", 0.0), value.value("w", 0.0), value.value("h", 0.0),
                 value.value("hit", false)};
}

double new_ring(const Screenshot& now, const Screenshot& before, const XRect& window, const PageBox& box) {
  // The box is widened outward to whole pixels and moved by the window's origin. A box at x 10.4,
  // width 20, in a window at x 100 spans columns 110 up to 131.
  const int left = window.x + int(std::floor(box.x));
  const int top = window.y + int(std::floor(box.y));
  const int right = window.x + int(std::ceil(box.x + box.width));
  const int bottom = window.y + int(std::ceil(box.y + box.height));
  int count = 0;
  for (int y = top - 5; y < bottom + 5; ++y) {
    for (int x = left - 5; x < right + 5; ++x) {
      // Only the band within 5 px of an edge is scanned. The inside, more than 5 px from every
      // edge, is skipped, so the control's own colours there do not count.
      if (x >= left + 5 && x < right - 5 && y >= top + 5 && y < bottom - 5) continue;
      // Only pixels that turned amber count, so amber already on the page beforehand cancels out.
      // For example, (200, 120, 60) passes ring_coloured, while (200, 190, 60) fails because its
      // green is within 20 of its red.
      if (ring_coloured(now.at(x, y)) && !ring_coloured(before.at(x, y))) ++count;
    }
  }
  // Dividing by the perimeter turns the count into a width in pixels. A 100 × 20 box gives 240,
  // and a 2-pixel ring all round adds about 480 new pixels, which scores about 2.
  return count / (2.0 * ((right - left) + (bottom - top)));
}

const FocusSeen& farthest_from(const std::vector<FocusSeen>& seen, const FocusSeen& target) {
  const auto centre = [](const FocusSeen& s) {
    // A report without a usable box centres at the origin.
    const PageBox b = page_box(s.page["box"]).value_or(PageBox{});
    return std::pair{b.x + b.width / 2, b.y + b.height / 2};
  };
  const auto [x, y] = centre(target);
  const FocusSeen* best = &target;
  double best_distance = -1;
  for (const FocusSeen& other : seen) {
    const auto [xo, yo] = centre(other);
    const double distance = std::hypot(xo - x, yo - y);
    // Only reports whose focus differs from target's compete. When every report shares it, the
    // result is target itself; the returned reference points into `seen` or at `target`.
    if (other.page["focus"] != target.page["focus"] && distance > best_distance) {
      best = &other;
      best_distance = distance;
    }
  }
  return *best;
}

FocusReports::FocusReports(std::filesystem::path seen_state, XRect window)
    : seen_state_(std::move(seen_state)), window_(window) {}

std::optional<FocusSeen> FocusReports::next(const std::function<bool(const json&)>& matches,
                                            std::chrono::milliseconds limit) {
  std::optional<json> page;
  // Each retry rereads the whole file.
  if (!wait_until([&] { return (page = written_report(seen_state_, last_, matches)).has_value(); }, limit)) {
    return std::nullopt;
  }
  // last_ moves on before the screenshot wait, so even if that wait times out, the next call looks
  // past this report.
  last_ = page->value("step", 0);
  std::optional<Screenshot> shot;
  if (!wait_until(
          [&] {
            shot = Screenshot::take();
            // A screenshot that fails, or that still shows an older number, is taken again. A
            // later number also passes, since the page has then painted at least this report.
            return shot && painted_report(*shot, window_) >= last_;
          },
          limit)) {
    return std::nullopt;
  }
  return FocusSeen{std::move(*page), std::move(*shot)};
}

std::optional<FocusSeen> FocusReports::focus_on(const std::string& name) {
  return next([&](const json& page) { return page.value("focus", "") == name; });
}

double FocusReports::ring(const FocusSeen& now, const FocusSeen& before) const {
  const auto box = page_box(now.page["box"]);
  // A report whose "box" is not an object scores 0.
  return box ? new_ring(now.shot, before.shot, window_, *box) : 0.0;
}

}  // namespace launcher::testing
