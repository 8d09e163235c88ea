#include "gui/event_pump.h"

#include <string>
#include <unordered_set>

#include "gui/page_json.h"

namespace launcher {

std::vector<GuiEvent> drop_superseded_progress(std::vector<GuiEvent> events) {
  std::vector<bool> keep(events.size(), true);
  std::unordered_set<std::string_view> file_reported_later;  // FileProgress or FileFinished
  bool progress_later = false;
  bool labels_later = false;
  bool count_later = false;
  for (std::size_t i = events.size(); i-- > 0;) {
    const GuiEvent& event = events[i];
    if (const auto* progress = event.get_if<GuiEvent::FileProgress>()) {
      keep[i] = file_reported_later.insert(progress->path).second;
    } else if (const auto* finished = event.get_if<GuiEvent::FileFinished>()) {
      file_reported_later.insert(finished->path);
    } else if (event.get_if<GuiEvent::Progress>() != nullptr) {
      keep[i] = !progress_later;
      progress_later = true;
    } else if (event.get_if<GuiEvent::FileLabels>() != nullptr) {
      keep[i] = !labels_later;
      labels_later = true;
    } else if (event.get_if<GuiEvent::FilesCount>() != nullptr) {
      keep[i] = !count_later;
      count_later = true;
    }
  }
  std::vector<GuiEvent> kept;
  kept.reserve(events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (keep[i]) kept.push_back(std::move(events[i]));
  }
  return kept;
}

namespace {

// Up to `limit` events into `batch` without waiting; false when the queue
// ran dry (or every sender is gone) first.
bool receive_into(GuiEventReceiver& events, std::vector<GuiEvent>& batch, std::size_t limit) {
  while (batch.size() < limit) {
    auto event = events.try_receive();
    if (!event) return false;
    batch.push_back(std::move(*event));
  }
  return true;
}

}  // namespace

std::vector<nlohmann::json> take_tick_patches(GuiEventReceiver& events, std::string_view language,
                                              PatchState& state) {
  std::vector<GuiEvent> batch;
  batch.reserve(kEventsPerTick);
  if (receive_into(events, batch, kEventsPerTick)) {
    // More than a tick's share is waiting: take the backlog now, merged.
    receive_into(events, batch, kBacklogEventsPerTick);
    if (batch.size() > kEventsPerTick) batch = drop_superseded_progress(std::move(batch));
  }
  std::vector<nlohmann::json> patches;
  for (const GuiEvent& event : batch) {
    if (auto patch = build_event_patch(event, language, state)) patches.push_back(std::move(*patch));
  }
  if (state.dirty) patches.push_back(take_active_files_patch(state));
  return patches;
}

void pump_worker_events(GuiEventReceiver& events, std::string_view language, PatchState& state,
                        const ScriptRunner& run_script) {
  const std::vector<nlohmann::json> patches = take_tick_patches(events, language, state);
  if (!patches.empty() && run_script) run_script(patches_script(patches));
}

}  // namespace launcher
