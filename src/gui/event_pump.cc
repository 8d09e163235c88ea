#include "gui/event_pump.h"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "gui/page_json.h"

namespace launcher {

std::vector<GuiEvent> drop_superseded_progress(std::vector<GuiEvent> events) {
  std::vector<bool> keep(events.size(), true);
  std::unordered_set<std::string_view> file_reported_later;  // FileProgress or FileFinished
  file_reported_later.reserve(events.size() / 4);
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
  if (batch.size() >= limit) return true;
  const std::size_t wanted = limit - batch.size();
  return events.try_receive_many(batch, wanted) == wanted;
}

bool is_log_only(const nlohmann::json& patch) {
  return patch.size() == 1 && patch.contains("logText") && patch["logText"].is_string();
}

}  // namespace

std::vector<nlohmann::json> take_tick_patches(GuiEventReceiver& events, std::string_view language,
                                              PatchState& state, const PumpLimits& limits) {
  std::vector<nlohmann::json> patches;
  bool backlog = false;
  const auto apply = [&](const std::vector<GuiEvent>& batch) {
    for (const GuiEvent& event : batch) {
      auto patch = build_event_patch(event, language, state);
      if (!patch) continue;
      // A backlog's journal lines in a row go to the page as one text: the
      // page adds a text to its journal line by line.
      if (backlog && !patches.empty() && is_log_only(*patch) && is_log_only(patches.back())) {
        std::string& text = patches.back()["logText"].get_ref<std::string&>();
        text += '\n';
        text += (*patch)["logText"].get_ref<const std::string&>();
        continue;
      }
      patches.push_back(std::move(*patch));
    }
  };
  std::vector<GuiEvent> batch;
  bool more = receive_into(events, batch, limits.per_tick);
  if (more) more = receive_into(events, batch, limits.backlog_chunk);
  backlog = batch.size() > limits.per_tick;
  if (!backlog) {
    apply(batch);
  } else {
    // More than a tick's share was waiting: the backlog goes now, merged, in
    // chunks for as long as the tick allows.
    const auto deadline = std::chrono::steady_clock::now() + limits.backlog_time;
    for (;;) {
      apply(drop_superseded_progress(std::move(batch)));
      batch.clear();
      if (!more || std::chrono::steady_clock::now() >= deadline) break;
      more = receive_into(events, batch, limits.backlog_chunk);
    }
  }
  // After the batch: a newer status in it keeps the notice from coming back.
  if (auto restore = take_status_restore(state.status)) patches.push_back(std::move(*restore));
  if (state.dirty) patches.push_back(take_active_files_patch(state));
  return patches;
}

void pump_worker_events(GuiEventReceiver& events, std::string_view language, PatchState& state,
                        const ScriptRunner& run_script, const PumpLimits& limits) {
  const std::vector<nlohmann::json> patches = take_tick_patches(events, language, state, limits);
  if (patches.empty() || !run_script) return;
  const bool swaps_controls = std::ranges::any_of(patches, [](const nlohmann::json& patch) {
    return patch.is_object() && patch.contains("updateRunning");
  });
  run_script(patches_script(patches), swaps_controls);
}

}  // namespace launcher
