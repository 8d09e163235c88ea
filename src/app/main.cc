// The process entry: logger and failure hook, then start-up; an error that
// ends start-up is logged and kept in "fatal_error.txt". Also the one place
// that joins start-up to the parts it hands the work over to.
#include <chrono>
#include <string>
#include <string_view>

#include "core/desktop_shortcut.h"
#include "core/log.h"
#include "core/panic.h"
#include "core/startup.h"
#include "gui/featured_servers.h"
#include "gui/run_gui.h"
#include "platform/process.h"
#include "platform/process_signals.h"
#include "platform/system.h"
#include "platform/webview.h"
#include "update/controller.h"

namespace launcher::embedded {
// The built-in logo (assets/logo.png): the desktop shortcut's icon.
extern const std::string_view logo_png;
}  // namespace launcher::embedded

namespace launcher {
namespace {

// How long a process that ends right after start-up still gives the desktop
// shortcut to finish; it takes milliseconds.
constexpr std::chrono::seconds kShortcutGrace{5};

void start_desktop_shortcut() { start_desktop_shortcut_thread(embedded::logo_png); }

void spawn_featured_servers(Runtime& runtime, FeaturedServersStart start) {
  runtime.spawn_background([start = std::move(start)]() mutable {
    fetch_home_hero_servers(std::move(start.events), std::move(start.bundle), std::move(start.settings),
                            std::move(start.refresh));
  });
}

// Spawns the controller task; start-up does not wait for it.
void spawn_controller(Runtime& runtime, ControllerStart start) {
  runtime.spawn_background([start = std::move(start)]() mutable { run_worker(std::move(start)); });
}

}  // namespace
}  // namespace launcher

int main() {
  using namespace launcher;
  platform::ignore_broken_pipes();
  // Before any thread exists: it may set an environment variable.
  platform::prepare_web_view_environment();
  log::install();
  install_panic_hook();
  log::info(log::kLauncher, "Апдейтер запущен...");

  const LauncherParts parts{
      .start_desktop_shortcut = &start_desktop_shortcut,
      .spawn_featured_servers = &spawn_featured_servers,
      .spawn_controller = &spawn_controller,
      .run_gui = [](GuiStart start) { return run_gui(std::move(start)); },
  };
  if (auto result = run_launcher(platform::command_line(), parts); !result) {
    log::error(log::kLauncher, "КРИТИЧЕСКАЯ ОШИБКА: {}", result.error());
    write_failure_file(kFatalErrorFileName, result.error());
    log::info(log::kLauncher, "Выход.");
  }
  (void)wait_for_desktop_shortcut(kShortcutGrace);
  // Tasks that run on by themselves (source probes, a job left running)
  // may still be at work: the process ends here at once, before any global
  // state they use is torn down.
  platform::exit_process_now(0);
}
