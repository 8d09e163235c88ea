// The page's commands (JSON texts posted through window.ipc.postMessage):
// window requests, links and the cache folder, work for the controller,
// settings and seen state, and the start of the launcher's own update.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "core/messages.h"
#include "core/settings.h"
#include "core/startup.h"
#include "gui/event_patches.h"

namespace launcher {

// What the command handler reaches; everything lives on the GUI thread.
struct PageCommandContext {
  // Posts a UserEvent to the window's event loop.
  std::function<void(UserEvent)> post;
  WorkerCommandSender commands;
  GuiEventSender events;
  SharedSettings settings;
  // The GUI's current language code, the dialog's pending action and the
  // status line (a status set here is newer than a notice standing there).
  std::string* language = nullptr;
  PendingModalAction* modal = nullptr;
  StatusLine* status = nullptr;
  HeroRefreshSignal refresh;  // null without the featured-servers task
  // Runs a script in the page; empty while there is no web view.
  std::function<void(const std::string&)> run_script;
  // Starts the launcher's self-update with the offer and the language.
  std::function<void(UpdaterVersionInfo, std::string)> start_self_update;
};

// Handles one message; anything but a JSON object naming one of the
// commands in `cmd` is ignored.
void handle_ipc_message(std::string_view body, PageCommandContext& context);

// Opens an absolute http or https address in the desktop's browser; any
// other address is refused without reaching the desktop. The error is a
// sentence in `language`.
[[nodiscard]] std::expected<void, std::string> open_link_in_browser(std::string_view url, std::string_view language);
// Opens the folder of the file-state cache (created when missing) in the
// desktop's file manager.
[[nodiscard]] std::expected<void, std::string> open_cache_folder_in_explorer(std::string_view language);

}  // namespace launcher
