#include "update/game_start.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"
#include "platform/process.h"

namespace launcher {
namespace {

// A shell result above this means the program was started.
constexpr int64_t kShellStarted = 32;

// The elevation path: the shell starts the client with its own prompt.
// Returns the error text when both shell calls failed.
std::optional<std::string> start_through_shell(const GameClientPaths& paths) {
  log::info(log::kLauncher, "Клиент требует повышения прав — запуск через ShellExecute (UAC)…");
  std::error_code error;
  const auto executable = std::filesystem::canonical(paths.executable, error);
  if (error) return fmt::format("Не удалось получить полный путь к клиенту: {}", error.message());
  const auto folder = std::filesystem::canonical(paths.folder, error);
  if (error) return fmt::format("Не удалось получить полный путь к папке игры: {}", error.message());
  if (platform::shell_start("", executable, folder) > kShellStarted) return std::nullopt;
  const int64_t code = platform::shell_start("runas", executable, folder);
  if (code > kShellStarted) return std::nullopt;
  return fmt::format("ShellExecute вернул код {} (если вы отклонили запрос UAC — нажмите «Играть» ещё раз).", code);
}

}  // namespace

GameClientPaths game_client_paths(const Config& config) {
  GameClientPaths paths;
  paths.folder = std::string(trim_unicode_whitespace(config.game.game_path));
  std::string executable(trim_unicode_whitespace(config.game.game_exe));
  std::replace(executable.begin(), executable.end(), '\\', '/');
  paths.executable = paths.folder / executable;
  return paths;
}

void launch_game_client(const Config& config, const GuiEventSender& events) {
  const GameClientPaths paths = game_client_paths(config);
  const std::string shown = paths.executable.string();
  std::error_code error;
  const auto status = std::filesystem::status(paths.executable, error);
  if (error || status.type() == std::filesystem::file_type::not_found) {
    events.send(GuiEvent::UpdateFailed{fmt::format("Файл игры не найден: {}", shown)});
    return;
  }
  log::info(log::kLauncher, "Запуск игры: {} (cwd: {})", shown, paths.folder.string());
  // Installed files carry no mode; the client's bytes were checked against
  // the signed manifest, so it may be made executable. A failure here
  // shows up as the start's own error below.
  if (const auto startable = platform::make_startable(paths.executable); !startable) {
    log::warn(log::kLauncher, "Не удалось разрешить запуск клиента {}: {}", shown, startable.error());
  }
  const auto started = platform::start_detached(paths.executable, paths.folder);
  if (started) {
    log::info(log::kLauncher, "Клиент запущен, pid={}", *started);
    return;
  }
  if (started.error().requires_elevation) {
    const auto failure = start_through_shell(paths);
    if (!failure) {
      log::info(log::kLauncher, "Запуск передан оболочке Windows (при необходимости появится UAC).");
      return;
    }
    log::error(log::kLauncher, "ShellExecute: {}", *failure);
    events.send(GuiEvent::UpdateFailed{fmt::format(
        "Не удалось запустить клиент (нужно подтверждение UAC или права администратора).\n{}\n{}", *failure, shown)});
    return;
  }
  log::error(log::kLauncher, "Не удалось запустить клиент: {}", started.error().message);
  events.send(GuiEvent::UpdateFailed{fmt::format("Не удалось запустить клиент: {}\n{}", started.error().message, shown)});
}

}  // namespace launcher
