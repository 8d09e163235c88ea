// Worker events turned into page patches: the GUI-side state they build up
// (the active downloads, the pending self-update offer) and the text rules
// for what reaches the page (translation keys, hidden web addresses, the
// one-line error status).
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/messages.h"

namespace launcher {

struct ActiveFile {
  std::string path;
  std::string size_text;  // no event sets it; the page gets it all the same
  std::string downloaded_text;
  std::string speed_text;
  float percent = 0;
};

// One message dialog: the page's `modal` object, and the offer that its
// primary button accepts (none for every other dialog).
struct MessageDialog {
  nlohmann::json modal;
  std::optional<UpdaterVersionInfo> offer;
};

// The message dialog the player sees and the ones that came while it was
// open, each shown when the one before it is answered: a dialog never
// replaces another. What the primary button does: start the self-update
// while the open dialog is its offer.
struct PendingModalAction {
  std::optional<UpdaterVersionInfo> stored_offer;
  bool offer_shown = false;
  // On the page until the player answers it.
  std::optional<MessageDialog> open;
  std::deque<MessageDialog> waiting;
};

// The `modal` object to show now: `dialog`, when none is open (it becomes
// the open one); otherwise none, and `dialog` waits behind the open one
// unless the same dialog is open or waiting already.
[[nodiscard]] std::optional<nlohmann::json> present_dialog(PendingModalAction& modal, MessageDialog dialog);
// The open dialog answered: the `modal` object of the next one waiting,
// which becomes the open one, or none.
[[nodiscard]] std::optional<nlohmann::json> answer_dialog(PendingModalAction& modal);

// The page's status line as the host last set it, and the notice standing
// on it: a status that gives way, once its time is up, to the one shown
// before it, unless a newer status came meanwhile.
struct StatusLine {
  using Clock = std::chrono::steady_clock::time_point (*)();
  struct Notice {
    // What stood before the first of the notices in a row.
    std::string gives_way_to;
    std::chrono::steady_clock::time_point until;
  };

  // `now` tells the time: the steady clock, or a test's own.
  Clock now = &std::chrono::steady_clock::now;
  // Empty after boot, as on the page.
  std::string shown;
  std::optional<Notice> notice;
};

// Touched on the GUI thread only.
struct PatchState {
  // Keyed by manifest path: iteration gives the page's order (ascending bytes).
  std::map<std::string, ActiveFile> active_files;
  // The map changed since the list was last sent.
  bool dirty = false;
  PendingModalAction modal;
  StatusLine status;
};

// Every "http://" or "https://" (in any case) and what follows it up to the
// next space, tab, line feed, form feed or carriage return, replaced by "…".
[[nodiscard]] std::string redact_urls(std::string_view text);
// The text on one line (white space runs as single spaces), cut to 83
// characters and "…" when longer than 84, inside the "statusError" sentence;
// "unknownError" for an empty text.
[[nodiscard]] std::string format_error_status(std::string_view text, std::string_view language);
// The translation of the key that follows "__qxi18n:", or the text as it is.
[[nodiscard]] std::string translate_marked_key(std::string_view text, std::string_view language);
// Limited to 0..100; NaN stays NaN.
[[nodiscard]] float clamp_percent(float percent);
// A percentage as the page gets it: the number, or null for NaN.
[[nodiscard]] nlohmann::json percent_json(float percent);

// The patch for one event (none for events that only change the state).
[[nodiscard]] std::optional<nlohmann::json> build_event_patch(const GuiEvent& event, std::string_view language,
                                                              PatchState& state);
// Empties the active downloads and builds the patch that clears the labels
// and the list and ends the busy state.
[[nodiscard]] nlohmann::json reset_active_files(const std::string& status, const std::string& log, float file_percent,
                                                float total_percent, PatchState& state);
// {"activeFiles": [...]} with the map in path order; clears `dirty`.
[[nodiscard]] nlohmann::json take_active_files_patch(PatchState& state);

// Notes the status text that `patch` sets, if any: a notice that stands for
// `stands_for` from now, or (without it) a newer status that the notice
// standing, if one does, gives way to at once. build_event_patch notes its
// own patches; the page commands' patches are noted by them.
void note_status_patch(const nlohmann::json& patch, StatusLine& line,
                       std::optional<std::chrono::milliseconds> stands_for = std::nullopt);
// Once the standing notice's time is up: the patch that puts back the status
// shown before it. None before then, and none without a notice.
[[nodiscard]] std::optional<nlohmann::json> take_status_restore(StatusLine& line);

}  // namespace launcher
