// The process entry: logger and failure hook, then start-up; an error that
// ends start-up is logged and kept in "fatal_error.txt". Also the one place
// that joins start-up to the parts it hands the work over to.
#include <fstream>
#include <string>

#include "core/log.h"
#include "core/panic.h"
#include "core/startup.h"
#include "platform/process_signals.h"
#include "platform/system.h"

namespace launcher {
namespace {

// Runs the desktop shortcut on a thread of its own. This build does not make
// the shortcut yet.
void start_desktop_shortcut() {}

// Spawns the featured-servers task. Not part of this build yet.
void spawn_featured_servers(Runtime& /*runtime*/, FeaturedServersStart /*start*/) {}

// Spawns the controller task. Not part of this build yet.
void spawn_controller(Runtime& /*runtime*/, ControllerStart /*start*/) {}

// Hands the main thread to the window; comes back only with an error. This
// build has no window yet, so start-up ends here.
std::expected<void, std::string> run_gui(GuiStart /*start*/) {
  log::info(log::kLauncher, "Окно лаунчера ещё не входит в эту сборку: запуск завершён.");
  return {};
}

void write_fatal_error_file(const std::string& text) {
  std::ofstream out(std::string(kFatalErrorFileName), std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace
}  // namespace launcher

int main() {
  using namespace launcher;
  platform::ignore_broken_pipes();
  log::install();
  install_panic_hook();
  log::info(log::kLauncher, "Апдейтер запущен...");

  const LauncherParts parts{
      .start_desktop_shortcut = &start_desktop_shortcut,
      .spawn_featured_servers = &spawn_featured_servers,
      .spawn_controller = &spawn_controller,
      .run_gui = &run_gui,
  };
  if (auto result = run_launcher(platform::command_line(), parts); !result) {
    log::error(log::kLauncher, "КРИТИЧЕСКАЯ ОШИБКА: {}", result.error());
    write_fatal_error_file(result.error());
    log::info(log::kLauncher, "Выход.");
  }
  return 0;
}
