// The page's commands: what reaches the controller, the event loop, the
// settings file, the desktop and the page.
#include "gui/page_commands.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/feed_seen.h"
#include "core/file_io.h"
#include "core/i18n.h"
#include "core/log_capture.h"
#include "core/scoped_env.h"
#include "desktop_handlers.h"
#include "gui/page_json.h"
#include "support/temp_dir.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The script every dismissal of the modal is expected to run; the modal tests compare entries of
// scripts_ against it.
constexpr const char* kHide = R"(window.LauncherUI.applyPatch({"modal":{"visible":false}});)";

// Turns a received worker command into short text so lists of commands compare with EXPECT_EQ. For
// example, SetUpdateServer with url "x" and rerun_check true gives "SetUpdateServer(x, rerun)".
// Any alternative that matches none of the four checks is reported as "Exit", so a new command
// kind would show up as Exit here.
std::string describe(const WorkerCommand& command) {
  if (command.get_if<WorkerCommand::StartGame>()) return "StartGame";
  if (const auto* c = command.get_if<WorkerCommand::StartCheck>()) return c->full_scan ? "StartCheck(full)" : "StartCheck(quick)";
  if (const auto* c = command.get_if<WorkerCommand::SetUpdateServer>()) {
    return "SetUpdateServer(" + c->url + (c->rerun_check ? ", rerun)" : ")");
  }
  if (command.get_if<WorkerCommand::Cancel>()) return "Cancel";
  return "Exit";
}

// Each test gets its own temporary folder with APPDATA and LOCALAPPDATA pointing inside it, so
// settings, feed and cache files land under dir_. The context's callbacks record into vectors
// instead of driving a real window, worker or self-updater.
class PageCommands : public ::testing::Test {
 protected:
  PageCommands() {
    // The settings file is expected under roaming/DovrikLauncher and the cache folder under
    // local/DovrikLauncher, both below these two variables.
    env_.set("APPDATA", (dir_.path() / "roaming").string());
    env_.set("LOCALAPPDATA", (dir_.path() / "local").string());
    // The context keeps the sending ends and the fixture keeps the receiving ends, so a test can
    // drain what the handler sent.
    std::tie(context_.commands, commands_) = make_worker_command_channel();
    std::tie(context_.events, events_) = make_gui_event_channel();
    context_.post = [this](UserEvent event) { posted_.push_back(event); };
    // SharedSettings is a shared pointer, so the context and settings_ name the same record and
    // settings_->get() shows what the handler stored.
    context_.settings = settings_;
    // These point at fixture members declared before context_, so they are built before it and
    // destroyed after it. The handler's changes to language, modal and status are read back
    // through language_, modal_ and status_.
    context_.language = &language_;
    context_.modal = &modal_;
    context_.status = &status_;
    context_.refresh = refresh_;
    context_.run_script = [this](const std::string& script) { scripts_.push_back(script); };
    // Records each self-update start as "version/language", for example "2.0.0/ru".
    context_.start_self_update = [this](UpdaterVersionInfo info, std::string language) {
      self_updates_.push_back(info.version + "/" + language);
    };
  }

  // Feeds a raw body exactly as the page would send it.
  void handle(const std::string& body) { handle_ipc_message(body, context_); }

  // Drains without blocking, so each call reports only what was sent since the previous call.
  // dialogs() does the same and drops every event that is not ShowModal.
  std::vector<std::string> commands_sent() {
    std::vector<std::string> sent;
    while (auto command = commands_.try_receive()) sent.push_back(describe(*command));
    return sent;
  }
  std::vector<GuiEvent::ShowModal> dialogs() {
    std::vector<GuiEvent::ShowModal> shown;
    while (auto event = events_.try_receive()) {
      if (const auto* modal = event->get_if<GuiEvent::ShowModal>()) shown.push_back(*modal);
    }
    return shown;
  }
  [[nodiscard]] fs::path settings_file() const { return dir_.path() / "roaming/DovrikLauncher/launcher_settings.toml"; }
  // A zero timeout makes this a poll that never blocks the test. The language tests rely on a true
  // result not carrying over to the next check.
  bool refresh_fired() { return refresh_->wait_for(std::chrono::milliseconds(0)); }

  testing::ScopedEnv env_;
  testing::TempDir dir_;
  // Starting point is Russian, cache off, four downloads and a preferred server. Tests compare
  // against these values to see which fields a command changed.
  SharedSettings settings_ = std::make_shared<SharedSettingsRecord>(
      LauncherSettings{.max_parallel_downloads = 4, .cache_in_appdata = false, .language = "ru",
                       .preferred_update_server_url = "https://eu.example"});
  std::string language_ = "ru";
  PendingModalAction modal_;
  StatusLine status_;
  HeroRefreshSignal refresh_ = std::make_shared<Notify>();
  PageCommandContext context_;
  WorkerCommandReceiver commands_;
  GuiEventReceiver events_;
  std::vector<UserEvent> posted_;
  std::vector<std::string> scripts_;
  std::vector<std::string> self_updates_;
};

// Each case is one page message with the worker commands and window events it must produce. A
// non-boolean full_scan counts as absent and gives a full scan. A non-text url sends an empty
// address, and a non-boolean rerun_check sends no rerun. The url is passed on with its spaces
// kept. Only exit both reaches the worker and posts to the window.
TEST_F(PageCommands, WorkForTheControllerAndTheWindowWithTheirDefaults) {
  const struct {
    const char* body;
    std::vector<std::string> commands;
    std::vector<UserEvent> posted;
  } cases[] = {
      {R"({"cmd":"start_check"})", {"StartCheck(full)"}, {}},
      {R"({"cmd":"start_check","full_scan":"no"})", {"StartCheck(full)"}, {}},
      {R"({"cmd":"start_check","full_scan":false})", {"StartCheck(quick)"}, {}},
      {R"({"cmd":"start_game","extra":1})", {"StartGame"}, {}},
      {R"({"cmd":"cancel_update"})", {"Cancel"}, {}},
      {R"({"cmd":"set_update_server"})", {"SetUpdateServer()"}, {}},
      {R"({"cmd":"set_update_server","url":" https://m/ ","rerun_check":true})", {"SetUpdateServer( https://m/ , rerun)"}, {}},
      {R"({"cmd":"set_update_server","url":5,"rerun_check":"yes"})", {"SetUpdateServer()"}, {}},
      {R"({"cmd":"exit"})", {"Exit"}, {UserEvent::Exit}},
      {R"({"cmd":"minimize"})", {}, {UserEvent::Minimize}},
      {R"({"cmd":"start_drag"})", {}, {UserEvent::DragWindow}},
      // Ignored: not JSON, not an object, no or a non-text cmd, an unknown or
      // differently written name.
      {"not json", {}, {}},
      {R"(["cmd","exit"])", {}, {}},
      {R"({"command":"exit"})", {}, {}},
      {R"({"cmd":1})", {}, {}},
      {R"({"cmd":"EXIT"})", {}, {}},
      {R"({"cmd":"start_check "})", {}, {}},
      {R"({"cmd":"open_url"})", {}, {}},
      {R"({"cmd":"set_language","code":7})", {}, {}},
  };
  // posted_ is cleared by hand while commands_sent() drains its channel, so each case is judged
  // only on its own output.
  for (const auto& c : cases) {
    posted_.clear();
    handle(c.body);
    EXPECT_EQ(commands_sent(), c.commands) << c.body;
    EXPECT_EQ(posted_, c.posted) << c.body;
  }
  // No command in the table touches the page or raises a dialog. That includes open_url without a
  // url and set_language with a non-text code.
  EXPECT_TRUE(scripts_.empty());
  EXPECT_TRUE(dialogs().empty());
}

// Each rejected count gives exactly one dialog in the current language, ru. Values that look
// numerically in range, such as 4.0, 4e0, -0 or a quoted "4", are rejected too.
TEST_F(PageCommands, SaveSettingsAcceptsOnlyAPlainCountFrom1To20) {
  for (const char* count : {"0", "21", "4.0", "\"4\"", "null", "-1", "-0", "4e0", "true"}) {
    handle(std::string(R"({"cmd":"save_settings","max_parallel_downloads":)") + count + "}");
    const auto shown = dialogs();
    ASSERT_EQ(shown.size(), 1u) << count;
    EXPECT_EQ(shown[0].title, tr("ru", "settingsTitle"));
    EXPECT_EQ(shown[0].message, tr("ru", "launcherSettingsParallelErrorBody"));
    EXPECT_EQ(shown[0].hint, tr("ru", "launcherSettingsParallelErrorHint"));
  }
  // A missing count is refused the same way, and no settings file is written and no script is run.
  handle(R"({"cmd":"save_settings"})");
  EXPECT_EQ(dialogs().size(), 1u);
  EXPECT_FALSE(fs::exists(settings_file()));
  EXPECT_TRUE(scripts_.empty());

  // 20 is accepted as the upper bound. Fields left out take defaults, cache on and English, while
  // the preferred update server is kept from the current settings.
  handle(R"({"cmd":"save_settings","max_parallel_downloads":20})");
  EXPECT_TRUE(dialogs().empty());
  const auto saved = read_launcher_settings_file(settings_file());
  ASSERT_TRUE(saved);
  // Defaults: the cache on, English; the preferred source unchanged.
  EXPECT_EQ(*saved, (LauncherSettings{20, true, "en", "https://eu.example"}));
  // The shared record and language_ both take the values that were written to disk.
  EXPECT_EQ(settings_->get(), *saved);
  EXPECT_EQ(language_, "en");
  ASSERT_EQ(scripts_.size(), 1u);
  // One patch script carries the log line, the new language, the hidden settings panel and the
  // status, all in the new language.
  EXPECT_EQ(scripts_[0], patch_script({{"logText", tr("en", "launcherSettingsSavedLog")},
                                       {"setLang", "en"},
                                       {"settings", {{"visible", false}}},
                                       {"statusText", tr("en", "launcherSettingsUpdatedStatus")}}));
  EXPECT_TRUE(refresh_fired());  // ru to en
}

// A display name is accepted as the language: "Русский" stores ru, which leaves the language
// unchanged and so fires no refresh. "Українська" then stores uk and does refresh.
TEST_F(PageCommands, SaveSettingsInTheSameLanguageDoesNotRefreshTheServers) {
  handle(R"({"cmd":"save_settings","max_parallel_downloads":3,"cache_in_appdata":false,"language":"Русский"})");
  EXPECT_EQ(settings_->get(), (LauncherSettings{3, false, "ru", "https://eu.example"}));
  EXPECT_FALSE(refresh_fired());
  handle(R"({"cmd":"save_settings","max_parallel_downloads":3,"language":"Українська"})");
  EXPECT_EQ(settings_->get().language, "uk");
  EXPECT_TRUE(refresh_fired());
}

// APPDATA now names a regular file, so the settings folder cannot be created under it.
TEST_F(PageCommands, AFailedSaveShowsWhyAndChangesNothing) {
  // A file where the settings folder should be.
  std::ofstream(dir_.path() / "blocked") << "x";
  env_.set("APPDATA", (dir_.path() / "blocked").string());
  const LauncherSettings before = settings_->get();

  handle(R"({"cmd":"save_settings","max_parallel_downloads":5,"language":"en"})");
  const auto shown = dialogs();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, tr("ru", "settingsTitle"));
  // The message must start with the template filled with an empty error and be longer than it, so
  // some error text follows the prefix.
  EXPECT_TRUE(shown[0].message.starts_with(tr("ru", "autosaveError", {{"error", ""}}))) << shown[0].message;
  EXPECT_GT(shown[0].message.size(), tr("ru", "autosaveError", {{"error", ""}}).size());
  EXPECT_EQ(shown[0].hint, tr("ru", "launcherSettingsSaveFailedHint"));

  // A failing set_language raises no dialog. After both failed saves, settings, language, page and
  // refresh signal are all as before.
  handle(R"({"cmd":"set_language","code":"en"})");
  EXPECT_TRUE(dialogs().empty());
  EXPECT_EQ(settings_->get(), before);
  EXPECT_EQ(language_, "ru");
  EXPECT_TRUE(scripts_.empty());
  EXPECT_FALSE(refresh_fired());
}

// The status that saved settings show is newer than a notice standing on
// the status line: the notice no longer gives way to the status before it.
// Commands that leave the status line alone leave the notice standing.
TEST_F(PageCommands, ASavedSettingsStatusTakesTheNoticesPlace) {
  // restored is the status expected back once the expired notice gives way; nullopt means nothing
  // is to be restored.
  const struct {
    const char* body;
    std::optional<std::string> restored;
  } cases[] = {
      {R"({"cmd":"save_settings","max_parallel_downloads":3,"language":"ru"})", std::nullopt},
      {R"({"cmd":"set_language","code":"uk"})", "before"},
      {R"({"cmd":"open_settings"})", "before"},
      {R"({"cmd":"start_game"})", "before"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The status line is reset for each case so one case's notice cannot leak into the next.
    status_ = StatusLine{};
    // "before" is recorded with the default duration; only the notice below expires at once.
    note_status_patch({{"statusText", "before"}}, status_);
    // Its time is up at once: only a newer status keeps it from giving way.
    note_status_patch({{"statusText", "notice"}}, status_, std::chrono::milliseconds(0));
    handle(c.body);
    // After save_settings nothing is restored, because the saved status replaced "before". The
    // other commands leave "before" waiting behind the notice.
    const auto restore = take_status_restore(status_);
    EXPECT_EQ(restore ? std::optional((*restore)["statusText"].get<std::string>()) : std::nullopt, c.restored);
  }
  // A notice after the saved settings gives way to their status.
  handle(R"({"cmd":"save_settings","max_parallel_downloads":3,"language":"ru"})");
  note_status_patch({{"statusText", "notice"}}, status_, std::chrono::milliseconds(0));
  EXPECT_EQ(take_status_restore(status_), (json{{"statusText", tr("ru", "launcherSettingsUpdatedStatus")}}));
}

// set_language saves only the language and patches both the page and the header with it.
TEST_F(PageCommands, SetLanguageSavesPatchesAndRefreshesOnChange) {
  handle(R"({"cmd":"set_language","code":"uk"})");
  EXPECT_EQ(language_, "uk");
  EXPECT_EQ(read_launcher_settings_file(settings_file())->language, "uk");
  EXPECT_EQ(settings_->get().max_parallel_downloads, 4u);  // the rest unchanged
  ASSERT_EQ(scripts_.size(), 1u);
  EXPECT_EQ(scripts_[0], patch_script({{"setLang", "uk"}, {"syncHeaderLang", "uk"}}));
  EXPECT_TRUE(refresh_fired());

  // "ua" counts as the same language as uk: the patch still runs, which makes two scripts, but the
  // servers are not refreshed.
  handle(R"({"cmd":"set_language","code":"ua"})");  // the same language again
  EXPECT_EQ(scripts_.size(), 2u);
  EXPECT_FALSE(refresh_fired());
}

// The open patch mirrors the current settings: cache off, ru, four downloads, visible.
TEST_F(PageCommands, SettingsDialogPatches) {
  handle(R"({"cmd":"open_settings"})");
  handle(R"({"cmd":"close_settings"})");
  ASSERT_EQ(scripts_.size(), 2u);
  EXPECT_EQ(scripts_[0], patch_script({{"settings",
                                        {{"cacheEnabled", false}, {"langCode", "ru"}, {"maxDownloads", 4}, {"visible", true}}}}));
  EXPECT_EQ(scripts_[1], patch_script({{"settings", {{"visible", false}}}}));
  // No web view yet: nothing to run, nothing breaks.
  context_.run_script = nullptr;
  handle(R"({"cmd":"open_settings"})");
  handle(R"({"cmd":"modal_secondary"})");
}

// Every primary press hides the modal, which is why three presses give three kHide scripts. Only a
// press while the stored offer is the dialog on screen starts it, and only once, even on a double
// click. The offer itself stays stored.
TEST_F(PageCommands, ThePrimaryButtonStartsTheOfferedSelfUpdateOnce) {
  handle(R"({"cmd":"modal_primary"})");
  EXPECT_TRUE(self_updates_.empty());
  modal_.stored_offer = UpdaterVersionInfo{"2.0.0", "", "", "", ""};
  modal_.offer_shown = true;
  handle(R"({"cmd":"modal_primary"})");
  handle(R"({"cmd":"modal_primary"})");  // a double click
  EXPECT_EQ(self_updates_, (std::vector<std::string>{"2.0.0/ru"}));
  EXPECT_EQ(scripts_, (std::vector<std::string>{kHide, kHide, kHide}));
  EXPECT_TRUE(modal_.stored_offer.has_value());

  // A stored offer behind another dialog is not started either.
  modal_.offer_shown = false;
  handle(R"({"cmd":"modal_primary"})");
  handle(R"({"cmd":"modal_secondary"})");
  EXPECT_EQ(self_updates_.size(), 1u);
  EXPECT_EQ(scripts_.size(), 5u);
}

// The dialogs that came while another was open, shown one by one as the
// player answers: the offer put off behind a link failure is still there,
// and its button starts the update once it is the open dialog.
TEST_F(PageCommands, AnsweringADialogShowsTheOneWaitingBehindIt) {
  const json link_failure = {{"message", "could not open"}, {"title", "Link"}, {"visible", true}};
  const json offer = {{"primary", "Update launcher"}, {"title", "Launcher update"}, {"visible", true}};
  // present_dialog returns true when the dialog is shown at once and false when it is queued
  // behind the open one.
  ASSERT_TRUE(present_dialog(modal_, {link_failure, std::nullopt}));
  EXPECT_FALSE(present_dialog(modal_, {offer, UpdaterVersionInfo{"2.0.0", "", "", "", ""}}));

  // OK on the link failure hides it and then shows the queued offer, which marks the offer as
  // shown.
  handle(R"({"cmd":"modal_primary"})");
  EXPECT_TRUE(self_updates_.empty()) << "the link failure's OK is no update";
  EXPECT_EQ(scripts_, (std::vector<std::string>{kHide, patch_script({{"modal", offer}})}));
  EXPECT_TRUE(modal_.offer_shown);

  handle(R"({"cmd":"modal_primary"})");
  EXPECT_EQ(self_updates_, (std::vector<std::string>{"2.0.0/ru"}));
  // Dismissing the offer leaves nothing queued: only a hide script is added and no dialog stays
  // open.
  handle(R"({"cmd":"modal_secondary"})");
  EXPECT_EQ(scripts_.size(), 4u) << "nothing more waits";
  EXPECT_FALSE(modal_.open.has_value());

  // "Later" on the offer puts it off: no later press starts it.
  ASSERT_TRUE(present_dialog(modal_, {offer, UpdaterVersionInfo{"2.0.1", "", "", "", ""}}));
  handle(R"({"cmd":"modal_secondary"})");
  handle(R"({"cmd":"modal_primary"})");
  EXPECT_EQ(self_updates_.size(), 1u);
}

// Only truthy marks are kept and stored as 1: "x":0 is dropped and true becomes 1.
TEST_F(PageCommands, FeedSeenStateIsSavedAndAFailureOnlyLogged) {
  handle(R"({"cmd":"feed_seen_save","payload":{"news":{"n:id:1":1,"x":0},"changelog":{"c:id:2":true}}})");
  const auto text = read_text_file(dir_.path() / "roaming/DovrikLauncher/feed_seen.json");
  ASSERT_TRUE(text);
  EXPECT_EQ(parse_feed_seen_text(*text), (json{{"changelog", {{"c:id:2", 1}}}, {"news", {{"n:id:1", 1}}}}));

  // APPDATA now names a file, and this message also has no payload. In either case the failure is
  // only logged as a warning and never shown as a dialog.
  std::ofstream(dir_.path() / "blocked") << "x";
  env_.set("APPDATA", (dir_.path() / "blocked").string());
  testing::LogCapture log;
  handle(R"({"cmd":"feed_seen_save"})");
  EXPECT_NE(log.out().find("[WARN] feed_seen_save: "), std::string::npos) << log.out();
  EXPECT_TRUE(dialogs().empty());
}

// Refused are non-web schemes, bare paths, empty hosts, a missing "//" and an embedded newline.
// Each gives one dialog whose message quotes the address.
TEST_F(PageCommands, OnlyWebAddressesReachTheDesktop) {
  const std::string refused[] = {
      "file:///etc/passwd", "javascript:alert(1)", "/usr/bin/xterm", "steam://run/1", "https://", "https:///x",
      "mailto:a@b.c", "http:example.com", "https://host/\nnext",
  };
  for (const auto& url : refused) {
    handle(json{{"cmd", "open_url"}, {"url", url}}.dump());
    const auto shown = dialogs();
    ASSERT_EQ(shown.size(), 1u) << url;
    EXPECT_EQ(shown[0].title, tr("ru", "launcherOpenLinkFailedTitle"));
    EXPECT_NE(shown[0].message.find(url), std::string::npos) << shown[0].message;
    EXPECT_EQ(shown[0].hint, tr("ru", "launcherOpenLinkFailedHint"));
  }

  handle(R"({"cmd":"open_url","url":"https://forum.example/t?id=1&x=2"})");
  EXPECT_TRUE(dialogs().empty());
  // The test desktop records what it was asked to open. The accepted address arrives, and the
  // opened record must not contain the file: or javascript: addresses, so refused links never
  // reached it.
  EXPECT_TRUE(testing::DesktopHandlers::wait_for_opened("https://forum.example/t?id=1&x=2"));
  EXPECT_EQ(testing::DesktopHandlers::opened().find("file:"), std::string::npos);
  EXPECT_EQ(testing::DesktopHandlers::opened().find("javascript"), std::string::npos);
}

// Each language shows two failures. The upper-case HTTP address passes the web check but the
// desktop cannot open it, while the file address is refused before the desktop sees it. Both share
// the same title and hint. language_ is set directly, so the dialog text follows the page's
// language variable.
TEST_F(PageCommands, ALinkFailureDialogSpeaksThePageLanguage) {
  // This desktop has no handler for http.
  const std::string unopened = "HTTP://plain.example/";
  const std::string refused = "file:///etc/passwd";
  struct Case {
    std::string language;
    std::string title;
    std::string not_opened;  // the desktop had no program for it
    std::string not_web;     // refused before the desktop saw it
  };
  const Case cases[] = {
      {"ru", "Не удалось открыть ссылку", "Среда рабочего стола не смогла открыть ссылку: " + unopened,
       "Ссылка не открыта: открываются только адреса http:// и https:// (" + refused + ")"},
      {"en", "Could not open link", "The desktop could not open the link: " + unopened,
       "Link not opened: only http:// and https:// addresses are opened (" + refused + ")"},
      {"uk", "Не вдалося відкрити посилання", "Середовище робочого столу не змогло відкрити посилання: " + unopened,
       "Посилання не відкрито: відкриваються лише адреси http:// і https:// (" + refused + ")"},
      {"el", "Δεν ήταν δυνατό το άνοιγμα του συνδέσμου",
       "Το περιβάλλον επιφάνειας εργασίας δεν μπόρεσε να ανοίξει τον σύνδεσμο: " + unopened,
       "Ο σύνδεσμος δεν άνοιξε: ανοίγουν μόνο διευθύνσεις http:// και https:// (" + refused + ")"},
      {"es", "No se pudo abrir el enlace", "El entorno de escritorio no pudo abrir el enlace: " + unopened,
       "El enlace no se abrió: solo se abren direcciones http:// y https:// (" + refused + ")"},
      {"pt", "Não foi possível abrir o link", "A área de trabalho não conseguiu abrir o link: " + unopened,
       "O link não foi aberto: só são abertos endereços http:// e https:// (" + refused + ")"},
  };
  for (const auto& c : cases) {
    language_ = c.language;
    handle(json{{"cmd", "open_url"}, {"url", unopened}}.dump());
    handle(json{{"cmd", "open_url"}, {"url", refused}}.dump());
    const auto shown = dialogs();
    ASSERT_EQ(shown.size(), 2u) << c.language;
    EXPECT_EQ(shown[0].message, c.not_opened);
    EXPECT_EQ(shown[1].message, c.not_web);
    for (const auto& dialog : shown) {
      EXPECT_EQ(dialog.title, c.title);
      EXPECT_EQ(dialog.hint, tr(c.language, "launcherOpenLinkFailedHint"));
    }
  }
}

// The cache folder is created under LOCALAPPDATA before it is handed to the desktop.
TEST_F(PageCommands, TheCacheFolderIsCreatedAndOpened) {
  handle(R"({"cmd":"open_cache_folder"})");
  EXPECT_TRUE(dialogs().empty());
  const fs::path folder = dir_.path() / "local/DovrikLauncher";
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(testing::DesktopHandlers::wait_for_opened(folder.string()))
      << testing::DesktopHandlers::opened();

  // With LOCALAPPDATA pointing at a regular file, the folder cannot be created. The dialog has a
  // title but no hint, and its message differs from the template filled with an empty error, so it
  // carries error detail.
  std::ofstream(dir_.path() / "blocked") << "x";
  env_.set("LOCALAPPDATA", (dir_.path() / "blocked").string());
  handle(R"({"cmd":"open_cache_folder"})");
  const auto shown = dialogs();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, tr("ru", "launcherOpenCacheFolderTitle"));
  EXPECT_FALSE(shown[0].hint.has_value());
  EXPECT_NE(shown[0].message, tr("ru", "launcherOpenCacheFolderFailed", {{"error", ""}}));
}

}  // namespace
}  // namespace launcher
