/*
 * Turns GUI events into JSON patches for the page and keeps the state those patches depend on: the
 * files being downloaded, the dialog queue and a status line that can show a notice for a while.
 * build_event_patch hands each event to a PatchBuilder overload, which may update PatchState and
 * returns a patch or none; a patch that carries statusText is then recorded in the status line.
 * Per-file progress events only mark the file list dirty, and take_active_files_patch emits the
 * whole list later. Dialogs go through present_dialog and answer_dialog, one open at a time, and
 * text shown to the user has web addresses replaced by an ellipsis.
 */
#include "gui/event_patches.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "core/i18n.h"
#include "core/log.h"
#include "core/text.h"

namespace launcher {
namespace {

using nlohmann::json;

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026
constexpr std::size_t kStatusMaxChars = 84;

// Redaction stops only at these ASCII white space bytes, so an address runs up to the next space,
// tab or line break.
bool is_redaction_end(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Length of the UTF-8 character at the start of `text`; a byte that does not
// begin a well-formed sequence counts as one character of its own.
std::size_t char_length(std::string_view text, char32_t* code_point) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  char32_t cp = 0;
  if (lead < 0x80) {
    *code_point = lead;
    return 1;
  }
  // Leads 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07;
  }
  // A lone continuation byte, an invalid lead or a sequence cut short by the end of text is one
  // replacement character of one byte, so the caller always advances.
  if (length == 0 || text.size() < length) {
    *code_point = 0xFFFD;
    return 1;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) {
      *code_point = 0xFFFD;
      return 1;
    }
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  // Three- and four-byte overlongs are caught by value: E0 80 80 decodes to 0, below 0x800.
  const bool overlong = (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000);
  // Surrogate halves are not characters in UTF-8 and are replaced like any malformed sequence.
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    *code_point = 0xFFFD;
    return 1;
  }
  *code_point = cp;
  return length;
}

// The patch that shows a dialog, or none while it waits.
std::optional<json> dialog_patch(std::optional<json> modal) {
  if (!modal) return std::nullopt;
  return json{{"modal", std::move(*modal)}};
}

// The self-update offer's message: the version sentence, then the notes.
std::string offer_message(const UpdaterVersionInfo& info, std::string_view language) {
  std::string message = tr(language, "launcherSelfUpdateChangelog", {{"version", info.version}});
  // The notes are appended only when not blank, and then untrimmed, after a line break.
  if (!trim_unicode_whitespace(info.changelog).empty()) message += "\n" + info.changelog;
  return message;
}

// The offer stays only while its dialog is the open one.
void drop_offer_unless_shown(PatchState& state) {
  // Called when an update ends, so an offer whose dialog is not the open one does not outlive it.
  if (!state.modal.offer_shown) state.modal.stored_offer.reset();
}

ActiveFile& active_file(PatchState& state, const std::string& path) {
  // try_emplace adds an entry only for a path not yet seen, so a FileStarted after FileProgress
  // keeps the progress already stored.
  auto [it, added] = state.active_files.try_emplace(path);
  if (added) it->second.path = path;
  return it->second;
}

struct PatchBuilder {
  std::string_view language;
  PatchState& state;

  std::optional<json> operator()(const GuiEvent::StatusText& e) const {
    // A marked key is translated before redaction, so addresses inside translated text are hidden
    // too.
    return json{{"statusText", redact_urls(translate_marked_key(e.text, language))}};
  }
  std::optional<json> operator()(const GuiEvent::Progress& e) const {
    return json{{"fileProgress", percent_json(e.file_percent)}, {"totalProgress", percent_json(e.total_percent)}};
  }
  std::optional<json> operator()(const GuiEvent::LogLine& e) const {
    return json{{"logText", redact_urls(translate_marked_key(e.text, language))}};
  }
  std::optional<json> operator()(const GuiEvent::FileStarted& e) const {
    active_file(state, e.path);
    // Only the log line goes out now; the file list follows through take_active_files_patch while
    // dirty is set.
    state.dirty = true;
    return json{{"logText", tr(language, "launcherDownloadingLog", {{"server", e.source_label}, {"path", e.path}})}};
  }
  std::optional<json> operator()(const GuiEvent::FileLabels& e) const {
    std::string speed;
    std::string downloaded;
    if (!trim_unicode_whitespace(e.transfer_text).empty()) {
      // Example: "1.2 MB/s 5 MB" splits after "/s" into speed "1.2 MB/s" and downloaded "5 MB"; a
      // text without "/s" goes whole into speed.
      const std::size_t per_second = e.transfer_text.find("/s");
      if (per_second == std::string::npos) {
        speed = e.transfer_text;
      } else {
        const std::string_view text = e.transfer_text;
        speed = trim_unicode_whitespace(text.substr(0, per_second + 2));
        downloaded = trim_unicode_whitespace(text.substr(per_second + 2));
      }
    }
    return json{{"downloadedLabel", downloaded}, {"fileLabel", e.file_label}, {"speedLabel", speed}};
  }
  std::optional<json> operator()(const GuiEvent::FileProgress& e) const {
    ActiveFile& file = active_file(state, e.path);
    file.downloaded_text = e.downloaded_text;
    file.speed_text = e.speed_text;
    // Clamped to 0 to 100 when stored, with NaN kept as it is.
    file.percent = clamp_percent(e.percent);
    state.dirty = true;
    return std::nullopt;
  }
  std::optional<json> operator()(const GuiEvent::FileFinished& e) const {
    // Erasing a path that is not listed changes nothing, but the list is still marked for sending.
    state.active_files.erase(e.path);
    state.dirty = true;
    return std::nullopt;
  }
  std::optional<json> operator()(const GuiEvent::FilesCount& e) const {
    return json{{"filesCount", tr(language, "launcherFilesCountLabel",
                                  {{"done", std::to_string(e.done)}, {"total", std::to_string(e.total)}})}};
  }
  std::optional<json> operator()(const GuiEvent::UpdateFailed& e) const {
    log::error(log::kGui, "Ошибка обновления: {}", e.error);
    // The log keeps the full error; the page only sees the trimmed text with addresses hidden.
    const std::string shown = redact_urls(trim_unicode_whitespace(e.error));
    drop_offer_unless_shown(state);
    return reset_active_files(format_error_status(shown, language), shown, 0, 0, state);
  }
  std::optional<json> operator()(const GuiEvent::PatchComplete&) const {
    log::info(log::kGui, "Обновление завершено успешно");
    drop_offer_unless_shown(state);
    const std::string done = tr(language, "launcherPatchComplete");
    // Completion shows both bars full; failure and cancel reset them to zero.
    return reset_active_files(done, done, 100, 100, state);
  }
  std::optional<json> operator()(const GuiEvent::UpdateCancelled&) const {
    log::info(log::kGui, "Обновление отменено пользователем");
    drop_offer_unless_shown(state);
    const std::string cancelled = tr(language, "statusCancelled");
    return reset_active_files(cancelled, cancelled, 0, 0, state);
  }
  std::optional<json> operator()(const GuiEvent::UpdateRunning& e) const { return json{{"updateRunning", e.running}}; }
  std::optional<json> operator()(const GuiEvent::SelfUpdateOffer& e) const {
    // The offer rides along with its dialog so present_dialog can store it once shown.
    return dialog_patch(present_dialog(state.modal, {{{"hint", tr(language, "launcherSelfUpdateHint")},
                                               {"message", offer_message(e.info, language)},
                                               {"primary", tr(language, "updateLauncherButton")},
                                               {"secondary", tr(language, "launcherLater")},
                                               {"title", tr(language, "launcherSelfUpdateTitle")},
                                               {"visible", true}},
                                              e.info}));
  }
  std::optional<json> operator()(const GuiEvent::SourceReady& e) const {
    std::string text = tr(language, "launcherUpdateSourceReady");
    const std::string_view label = trim_unicode_whitespace(e.source_label);
    // The separator and label are added only for a non-blank label.
    if (!label.empty()) text += " \xC2\xB7 " + std::string(label);
    return json{{"statusText", text}};
  }
  std::optional<json> operator()(const GuiEvent::HeroServers& e) const { return json{{"homeHeroServers", e.data}}; }
  std::optional<json> operator()(const GuiEvent::HeroServersFailed&) const {
    return json{{"homeHeroServers",
                 {{"fetchError", true}, {"message", tr(language, "launcherHeroServersUnavailable")}}}};
  }
  std::optional<json> operator()(const GuiEvent::ShowModal& e) const {
    return dialog_patch(present_dialog(state.modal, {{{"hint", e.hint.value_or("")},
                                               {"message", e.message},
                                               {"primary", tr(language, "launcherOk")},
                                               {"secondary", nullptr},
                                               {"title", e.title},
                                               {"visible", true}},
                                              std::nullopt}));
  }
  std::optional<json> operator()(const GuiEvent::MirrorFailed& e) const {
    log::error(log::kGui, "Ошибка обновления (предложение сменить VPS): {}", e.error);
    const std::string error = redact_urls(trim_unicode_whitespace(e.error));
    // Shown at once, the mirror dialog takes the place of an offer put off
    // earlier; behind an open offer it waits, and the offer stays.
    if (!state.modal.open) state.modal.stored_offer.reset();
    json patch = reset_active_files(format_error_status(error, language), error, 0, 0, state);
    json choices = json::array();
    for (const auto& source : e.sources) choices.push_back({{"name", source.name}, {"url", source.url}});
    auto dialog = present_dialog(state.modal, {{{"autoMirrorLabel", tr(language, "launcherMirrorAutoPick")},
                                                {"hint", ""},
                                                {"message", tr(language, "launcherMirrorErrorIntro") + "\n\n" + error},
                                                {"mirrorChoices", std::move(choices)},
                                                {"primary", tr(language, "launcherOk")},
                                                {"secondary", nullptr},
                                                {"title", tr(language, "launcherMirrorErrorTitle")},
                                                {"visible", true}},
                                               std::nullopt});
    // When the dialog has to wait behind another, the patch carries no modal key and only resets
    // the status.
    if (dialog) patch["modal"] = std::move(*dialog);
    return patch;
  }
  std::optional<json> operator()(const GuiEvent::MirrorUrls& e) const {
    return json{{"mirrorActiveUrl", e.active_url}, {"mirrorPreferredUrl", e.preferred_url}};
  }
};

}  // namespace

std::string redact_urls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::string_view rest = text.substr(i);
    // Checked at every byte position, so a scheme in the middle of a word starts a redaction too;
    // everything up to the next white space becomes one ellipsis and the white space itself is
    // kept.
    if (has_web_scheme(rest)) {
      out += kEllipsis;
      while (i < text.size() && !is_redaction_end(text[i])) ++i;
      continue;
    }
    out += text[i];
    ++i;
  }
  return out;
}

std::string format_error_status(std::string_view text, std::string_view language) {
  // Words separated by single spaces, counted in characters as they go.
  std::string joined;
  std::size_t chars = 0;
  std::size_t cut_at = std::string::npos;  // byte length of the first 83 characters
  bool in_word = false;
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t length = char_length(text.substr(i), &cp);
    // Runs of white space collapse to one space, and leading or trailing white space is dropped,
    // since a space is written only before the next word.
    if (is_unicode_whitespace(cp)) {
      if (in_word) pending_space = true;
      in_word = false;
    } else {
      if (pending_space) {
        joined += ' ';
        // cut_at is taken when the 83rd character lands, whether that character is a space or part
        // of a word.
        if (++chars == kStatusMaxChars - 1) cut_at = joined.size();
        pending_space = false;
      }
      joined.append(text.substr(i, length));
      if (++chars == kStatusMaxChars - 1) cut_at = joined.size();
      in_word = true;
    }
    i += length;
  }
  // Blank or all white space text shows the generic unknown-error message.
  if (joined.empty()) return tr(language, "unknownError");
  // Example: 90 characters keep the first 83 plus the ellipsis, 84 in all; exactly 84 characters
  // are kept whole.
  if (chars > kStatusMaxChars) joined = joined.substr(0, cut_at) + std::string(kEllipsis);
  return tr(language, "statusError", {{"error", joined}});
}

std::string translate_marked_key(std::string_view text, std::string_view language) {
  // Only text that begins with the marker is looked up, by the remainder as key; anything else
  // passes unchanged.
  if (text.size() >= kI18nPrefix.size() && text.starts_with(kI18nPrefix)) {
    return tr(language, text.substr(kI18nPrefix.size()));
  }
  return std::string(text);
}

float clamp_percent(float percent) {
  // NaN passes through unchanged, since no bound compares true against it.
  if (std::isnan(percent)) return percent;
  if (percent < 0) return 0;
  if (percent > 100) return 100;
  return percent;
}

nlohmann::json percent_json(float percent) {
  const float clamped = clamp_percent(percent);
  // JSON has no NaN, so an unknown percentage is sent as null.
  if (std::isnan(clamped)) return nullptr;
  return static_cast<double>(clamped);
}

std::optional<nlohmann::json> present_dialog(PendingModalAction& modal, MessageDialog dialog) {
  // While a dialog is open, a new one waits unless the same content is already open or queued;
  // dialogs are compared by their JSON only.
  if (modal.open) {
    const auto same = [&](const MessageDialog& other) { return other.modal == dialog.modal; };
    if (!same(*modal.open) && std::none_of(modal.waiting.begin(), modal.waiting.end(), same)) {
      modal.waiting.push_back(std::move(dialog));
    }
    return std::nullopt;
  }
  // offer_shown describes only the dialog now opened; stored_offer keeps an earlier offer when
  // this dialog brings none.
  modal.offer_shown = dialog.offer.has_value();
  if (dialog.offer) modal.stored_offer = dialog.offer;
  json shown = dialog.modal;
  modal.open = std::move(dialog);
  return shown;
}

std::optional<nlohmann::json> answer_dialog(PendingModalAction& modal) {
  // Answering closes the open dialog first, so present_dialog then shows the next waiting one
  // instead of queuing it again.
  modal.open.reset();
  modal.offer_shown = false;
  if (modal.waiting.empty()) return std::nullopt;
  MessageDialog next = std::move(modal.waiting.front());
  modal.waiting.pop_front();
  return present_dialog(modal, std::move(next));
}

std::optional<nlohmann::json> build_event_patch(const GuiEvent& event, std::string_view language, PatchState& state) {
  auto patch = std::visit(PatchBuilder{language, state}, event.value);
  if (patch) {
    const auto* status = event.get_if<GuiEvent::StatusText>();
    // Only a StatusText event can carry a duration; any other patch with statusText, such as a
    // reset, ends a running notice.
    note_status_patch(*patch, state.status, status ? status->stands_for : std::nullopt);
  }
  return patch;
}

void note_status_patch(const nlohmann::json& patch, StatusLine& line,
                       std::optional<std::chrono::milliseconds> stands_for) {
  const auto text = patch.find("statusText");
  if (text == patch.end() || !text->is_string()) return;
  if (stands_for) {
    // A notice on a notice: the later one's time counts, and what comes back
    // is what stood before the first.
    std::string before = line.notice ? std::move(line.notice->gives_way_to) : std::move(line.shown);
    line.notice = StatusLine::Notice{std::move(before), line.now() + *stands_for};
  } else {
    line.notice.reset();
  }
  line.shown = text->get<std::string>();
}

std::optional<nlohmann::json> take_status_restore(StatusLine& line) {
  // Nothing until the notice's time is up; then the earlier text returns as a statusText patch.
  if (!line.notice || line.now() < line.notice->until) return std::nullopt;
  line.shown = std::move(line.notice->gives_way_to);
  line.notice.reset();
  return json{{"statusText", line.shown}};
}

nlohmann::json reset_active_files(const std::string& status, const std::string& log, float file_percent,
                                  float total_percent, PatchState& state) {
  state.active_files.clear();
  // The patch below already carries an empty file list, so nothing is left to send.
  state.dirty = false;
  return json{{"activeFiles", json::array()},
              {"downloadedLabel", ""},
              {"fileLabel", ""},
              {"fileProgress", percent_json(file_percent)},
              {"logText", log},
              {"speedLabel", ""},
              {"statusText", status},
              {"totalProgress", percent_json(total_percent)},
              {"updateRunning", false}};
}

nlohmann::json take_active_files_patch(PatchState& state) {
  json list = json::array();
  for (const auto& [path, file] : state.active_files) {
    list.push_back({{"downloaded_text", file.downloaded_text},
                    {"path", file.path},
                    {"percent", percent_json(file.percent)},
                    {"size_text", file.size_text},
                    {"speed_text", file.speed_text}});
  }
  // The list just built is the one sent, so the state stops asking for another until the next
  // change.
  state.dirty = false;
  return json{{"activeFiles", std::move(list)}};
}

}  // namespace launcher
