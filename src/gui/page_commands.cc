/*
 * Dispatches the page's IPC messages, JSON objects with a "cmd" string, to worker commands, window
 * events, settings changes and dialog handling. Bodies that do not parse, non-objects, a missing
 * cmd and unknown commands are ignored. Patches go through run, which notes their status text in
 * the StatusLine before running them, so a status notice gives way correctly. Error dialogs are
 * sent as ShowModal events on the GUI event channel instead of being patched in here. Answering a
 * dialog goes through answer_dialog, so the dialogs that were waiting show one after another.
 */
#include "gui/page_commands.h"

#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/feed_seen.h"
#include "core/i18n.h"
#include "core/log.h"
#include "core/text.h"
#include "gui/page_json.h"
#include "platform/shell_open.h"

namespace launcher {
namespace {

using nlohmann::json;

// This patch sets no status, so it skips note_status_patch.
constexpr std::string_view kHideModalScript = R"(window.LauncherUI.applyPatch({"modal":{"visible":false}});)";

// The pointer refers into `message` and is valid only while `message` lives.
const json* member(const json& message, std::string_view name) {
  const auto it = message.find(name);
  return it == message.end() ? nullptr : &*it;
}

const std::string* string_member(const json& message, std::string_view name) {
  const json* value = member(message, name);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// A present but non-boolean value, such as the string "true", also gets `fallback`.
bool bool_member(const json& message, std::string_view name, bool fallback) {
  const json* value = member(message, name);
  return value != nullptr && value->is_boolean() ? value->get<bool>() : fallback;
}

// Whether `url` is an absolute http or https address with a host.
bool is_web_address(std::string_view url) {
  const std::string lower = ascii_lowercase(url.substr(0, 8));
  std::size_t rest = 0;
  if (lower.starts_with("https://")) {
    rest = 8;
  } else if (lower.starts_with("http://")) {
    rest = 7;
  } else {
    return false;
  }
  // Any control byte anywhere rejects the address, tab and line feed included.
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
  }
  const std::size_t host_end = url.find_first_of("/?#", rest);
  return host_end != rest && rest < url.size();
}

void run(PageCommandContext& context, const json& patch) {
  // The status is noted even when no script runner is set.
  if (context.status) note_status_patch(patch, *context.status);
  if (context.run_script) context.run_script(patch_script(patch));
}

void show_modal(PageCommandContext& context, std::string title, std::string message, std::optional<std::string> hint) {
  context.events.send(GuiEvent::ShowModal{std::move(title), std::move(message), std::move(hint)});
}

void fire_refresh_if_changed(PageCommandContext& context, const std::string& before, const std::string& now) {
  if (before != now && context.refresh) context.refresh->notify();
}

// Settings are written to disk first. If the write fails, the stored settings, the language and
// the page stay as they were, and nothing is shown.
void set_language(PageCommandContext& context, const std::string& code) {
  LauncherSettings changed = context.settings->get();
  const std::string before = changed.language;
  const std::string language = parse_ui_language(code);
  changed.language = language;
  if (!save_launcher_settings(changed)) return;
  context.settings->set(std::move(changed));
  *context.language = language;
  run(context, {{"setLang", language}, {"syncHeaderLang", language}});
  // Only a real change wakes the featured-servers task to fetch the list in the new language.
  fire_refresh_if_changed(context, before, language);
}

void open_settings(PageCommandContext& context) {
  const LauncherSettings settings = context.settings->get();
  run(context, {{"settings",
                 {{"cacheEnabled", settings.cache_in_appdata},
                  {"langCode", normalize_lang(settings.language)},
                  {"maxDownloads", settings.max_parallel_downloads},
                  {"visible", true}}}});
}

void save_settings(PageCommandContext& context, const json& message) {
  const std::string& current = *context.language;
  const json* count = member(message, "max_parallel_downloads");
  // Only a plain integer from 1 to 20: no sign, fraction, exponent or text.
  if (count == nullptr || !count->is_number_unsigned() || count->get<uint64_t>() < 1 ||
      count->get<uint64_t>() > 20) {
    show_modal(context, tr(current, "settingsTitle"), tr(current, "launcherSettingsParallelErrorBody"),
               tr(current, "launcherSettingsParallelErrorHint"));
    return;
  }
  const std::string* language_field = string_member(message, "language");
  // A missing or non-string language is parsed as "en".
  const std::string language = parse_ui_language(language_field != nullptr ? *language_field : "en");
  // The old language is read before saving, only to decide whether to wake the refresh.
  const std::string before = context.settings->with([](const LauncherSettings& s) { return s.language; });
  LauncherSettings saved{
      .max_parallel_downloads = count->get<uint64_t>(),
      .cache_in_appdata = bool_member(message, "cache_in_appdata", true),
      .language = language,
      .preferred_update_server_url =
          context.settings->with([](const LauncherSettings& s) { return s.preferred_update_server_url; }),
  };
  if (auto result = save_launcher_settings(saved); !result) {
    // Failure dialogs use the old language; the success patch below uses the new one.
    show_modal(context, tr(current, "settingsTitle"), tr(current, "autosaveError", {{"error", result.error()}}),
               tr(current, "launcherSettingsSaveFailedHint"));
    return;
  }
  context.settings->set(std::move(saved));
  *context.language = language;
  run(context, {{"logText", tr(language, "launcherSettingsSavedLog")},
                {"setLang", language},
                {"settings", {{"visible", false}}},
                {"statusText", tr(language, "launcherSettingsUpdatedStatus")}});
  fire_refresh_if_changed(context, before, language);
}

// The open dialog answered: it closes, and the next one waiting shows.
void close_dialog(PageCommandContext& context) {
  // The hide runs before the next dialog's patch, so the next dialog is not hidden right after it
  // opens.
  if (context.run_script) context.run_script(std::string(kHideModalScript));
  if (auto next = answer_dialog(*context.modal)) run(context, {{"modal", std::move(*next)}});
}

void modal_primary(PageCommandContext& context) {
  PendingModalAction& modal = *context.modal;
  // offer_shown is true only while the open dialog is the update offer.
  if (modal.offer_shown && modal.stored_offer) {
    // Taken: a second press (a double click before the dialog closes) must
    // not start a second update writing the same files.
    modal.offer_shown = false;
    if (context.start_self_update) context.start_self_update(*modal.stored_offer, *context.language);
  }
  // The dialog closes whether or not an update started.
  close_dialog(context);
}

}  // namespace

void handle_ipc_message(std::string_view body, PageCommandContext& context) {
  // With exceptions off, bad JSON yields a discarded value, which fails the object check.
  const json message = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!message.is_object()) return;
  const std::string* command = string_member(message, "cmd");
  if (command == nullptr) return;
  const std::string& cmd = *command;
  const std::string& language = *context.language;

  if (cmd == "exit") {
    // Exit goes both to the worker and to the window loop.
    context.commands.send(WorkerCommand::Exit{});
    context.post(UserEvent::Exit);
  } else if (cmd == "minimize") {
    context.post(UserEvent::Minimize);
  } else if (cmd == "start_drag") {
    context.post(UserEvent::DragWindow);
  } else if (cmd == "open_url") {
    const std::string* url = string_member(message, "url");
    if (url == nullptr) return;
    if (auto opened = open_link_in_browser(*url, language); !opened) {
      show_modal(context, tr(language, "launcherOpenLinkFailedTitle"), opened.error(),
                 tr(language, "launcherOpenLinkFailedHint"));
    }
  } else if (cmd == "start_game") {
    context.commands.send(WorkerCommand::StartGame{});
  } else if (cmd == "start_check") {
    // A missing or non-boolean full_scan means a full scan.
    context.commands.send(WorkerCommand::StartCheck{bool_member(message, "full_scan", true)});
  } else if (cmd == "cancel_update") {
    context.commands.send(WorkerCommand::Cancel{});
  } else if (cmd == "set_update_server") {
    const std::string* url = string_member(message, "url");
    context.commands.send(
        WorkerCommand::SetUpdateServer{url != nullptr ? *url : std::string(), bool_member(message, "rerun_check", false)});
  } else if (cmd == "set_language") {
    if (const std::string* code = string_member(message, "code")) set_language(context, *code);
  } else if (cmd == "open_settings") {
    open_settings(context);
  } else if (cmd == "save_settings") {
    save_settings(context, message);
  } else if (cmd == "close_settings") {
    run(context, {{"settings", {{"visible", false}}}});
  } else if (cmd == "modal_primary") {
    modal_primary(context);
  } else if (cmd == "modal_secondary") {
    close_dialog(context);
  } else if (cmd == "open_cache_folder") {
    if (auto opened = open_cache_folder_in_explorer(language); !opened) {
      show_modal(context, tr(language, "launcherOpenCacheFolderTitle"),
                 tr(language, "launcherOpenCacheFolderFailed", {{"error", opened.error()}}), std::nullopt);
    }
  } else if (cmd == "feed_seen_save") {
    const json* payload = member(message, "payload");
    // A missing payload is saved as a null JSON value; a failure is only logged.
    if (auto saved = save_feed_seen_state(payload != nullptr ? *payload : json()); !saved) {
      log::warn(log::kGui, "feed_seen_save: {}", saved.error());
    }
  }
}

std::expected<void, std::string> open_link_in_browser(std::string_view url, std::string_view language) {
  const TrArgs link = {{"url", std::string(url)}};
  // A refused address never reaches the platform; the message quotes it.
  if (!is_web_address(url)) return std::unexpected(tr(language, "launcherOpenLinkRefused", link));
  if (auto opened = platform::open_uri(url); !opened) {
    log::warn(log::kGui, "open_url: {}", opened.error());
    // The player sees a translated message chosen by the platform layer, while the raw error goes
    // to the log.
    return std::unexpected(tr(language, platform::open_uri_failure_key(), link));
  }
  return {};
}

std::expected<void, std::string> open_cache_folder_in_explorer(std::string_view language) {
  const auto cache_file = resolve_file_state_cache_path();
  // A missing cache path, or one without a parent folder, gets its own message.
  if (!cache_file || !cache_file->has_parent_path()) return std::unexpected(tr(language, "launcherOpenCacheFolderNoPath"));
  const std::filesystem::path folder = cache_file->parent_path();
  std::error_code error;
  // The folder is created first so it can be opened before any cache exists. The error_code
  // overload reports failure without throwing.
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected(error.message());
  return platform::open_folder(folder);
}

}  // namespace launcher
