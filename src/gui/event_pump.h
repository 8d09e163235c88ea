// Drains the worker events on each tick of the GUI thread and hands their
// patches to the page: at most 64 events per tick while the queue keeps up;
// when it backs up, everything waiting (up to a bound), with the progress
// that later events supersede left out, so the page never falls behind the
// work it shows.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/messages.h"
#include "gui/event_patches.h"

namespace launcher {

inline constexpr std::size_t kEventsPerTick = 64;

struct PumpLimits {
  // Taken while the queue keeps up.
  std::size_t per_tick = kEventsPerTick;
  // When more wait, the backlog is taken in chunks of this many events, each
  // merged (per_tick: never merged) ...
  std::size_t backlog_chunk = 32768;
  // ... for as long as this much of the tick has not passed; at least one
  // chunk per tick.
  std::chrono::milliseconds backlog_time{25};
};

// `events` without the progress reports that a later event in it replaces:
// a file's FileProgress followed by another FileProgress or a FileFinished of
// that file, and Progress, FileLabels and FilesCount followed by one of the
// same kind. Everything else (log lines, file starts and finishes, the final
// events) stays, in order. Applying the result leaves the same state and the
// same last values on the page as applying all of `events`.
[[nodiscard]] std::vector<GuiEvent> drop_superseded_progress(std::vector<GuiEvent> events);

// The tick's patches, in event order, then the status a notice gives way to
// once its time is up, and the active-downloads list last when it changed.
[[nodiscard]] std::vector<nlohmann::json> take_tick_patches(GuiEventReceiver& events, std::string_view language,
                                                            PatchState& state, const PumpLimits& limits = {});

// Runs a script of patches in the page; `swaps_controls` when applying it
// puts another control where one stood (Cancel in the place of "Update game",
// and back).
using ScriptRunner = std::function<void(const std::string& script, bool swaps_controls)>;

// take_tick_patches, run in the page as one script (nothing when no patch).
void pump_worker_events(GuiEventReceiver& events, std::string_view language, PatchState& state,
                        const ScriptRunner& run_script, const PumpLimits& limits = {});

}  // namespace launcher
