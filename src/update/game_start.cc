#include "update/game_start.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "core/i18n.h"
#include "core/log.h"
#include "core/text.h"
#include "patch/download_check.h"
#include "patch/paths.h"
#include "platform/process.h"

namespace launcher {
namespace {

// A shell result above this means the program was started.
constexpr int64_t kShellStarted = 32;
constexpr std::string_view kClientJustStarted = "__qxi18n:launcherClientJustStarted";
// The same, short enough for the one line of the status.
constexpr std::string_view kClientStartedMomentsAgo = "__qxi18n:launcherClientStartedMomentsAgo";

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

// Whether the open client holds exactly the bytes of `entry`: read once,
// never past the size the manifest gives.
std::expected<void, std::string> matches_entry(platform::FileHandle& file, const FileEntry& entry) {
  Sha256Stream hash;
  std::string buffer(std::size_t{64} << 10, '\0');
  uint64_t total = 0;
  for (;;) {
    const auto got = file.read(buffer.data(), buffer.size());
    if (!got) return std::unexpected(got.error().message());
    if (*got == 0) break;
    total += *got;
    if (total > entry.size) break;
    hash.update(std::string_view(buffer.data(), *got));
  }
  if (total != entry.size || hash.hex_digest() != entry.sha256) {
    return std::unexpected(std::string("файл не совпадает с манифестом"));
  }
  return {};
}

}  // namespace

const FileEntry* game_client_entry(const Config& config, const Manifest& manifest) {
  const auto wanted = validate_relative_path(config.game.game_exe);
  if (!wanted) return nullptr;
  for (const FileEntry& entry : manifest.files) {
    if (const auto listed = validate_relative_path(entry.path); listed && *listed == *wanted) return &entry;
  }
  return nullptr;
}

GameClientPaths game_client_paths(const Config& config) {
  GameClientPaths paths;
  paths.folder = std::string(trim_unicode_whitespace(config.game.game_path));
  std::string executable(trim_unicode_whitespace(config.game.game_exe));
  std::replace(executable.begin(), executable.end(), '\\', '/');
  paths.executable = paths.folder / executable;
  return paths;
}

bool launch_game_client(const Config& config, const Manifest& manifest, std::string_view language,
                        const GuiEventSender& events) {
  const GameClientPaths paths = game_client_paths(config);
  const std::string shown = paths.executable.string();
  std::error_code error;
  const auto status = std::filesystem::status(paths.executable, error);
  if (error || status.type() == std::filesystem::file_type::not_found) {
    events.send(GuiEvent::UpdateFailed{fmt::format("Файл игры не найден: {}", shown)});
    return false;
  }
  log::info(log::kLauncher, "Запуск игры: {} (cwd: {})", shown, paths.folder.string());
  // Installed files carry no mode; only a client whose bytes the manifest
  // vouches for may be made executable. Anything else starts as it is, and
  // a file that may not run shows up as the start's own error below.
  const FileEntry* entry = game_client_entry(config, manifest);
  bool refused = false;
  const auto vouched = [entry, &refused](platform::FileHandle& file) -> std::expected<void, std::string> {
    std::expected<void, std::string> checked = std::unexpected(std::string("файл не указан в манифесте"));
    if (entry != nullptr) checked = matches_entry(file, *entry);
    refused = !checked;
    return checked;
  };
  const auto startable = platform::make_startable(paths.executable, vouched);
  if (!startable) log::warn(log::kLauncher, "Не удалось разрешить запуск клиента {}: {}", shown, startable.error());
  const auto started = platform::start_detached(paths.executable, paths.folder);
  if (started) {
    log::info(log::kLauncher, "Клиент запущен, pid={}", *started);
    return true;
  }
  if (started.error().requires_elevation) {
    const auto failure = start_through_shell(paths);
    if (!failure) {
      log::info(log::kLauncher, "Запуск передан оболочке Windows (при необходимости появится UAC).");
      return true;
    }
    log::error(log::kLauncher, "ShellExecute: {}", *failure);
    events.send(GuiEvent::UpdateFailed{fmt::format(
        "Не удалось запустить клиент (нужно подтверждение UAC или права администратора).\n{}\n{}", *failure, shown)});
    return false;
  }
  log::error(log::kLauncher, "Не удалось запустить клиент: {}", started.error().message);
  // The system would not let the player make the client executable (another
  // user's file, a read-only mount): only whoever may change it can help.
  if (!startable && !refused) {
    events.send(GuiEvent::UpdateFailed{
        tr(language, "launcherGameClientNotExecutable", {{"path", shown}, {"error", startable.error()}})});
    return false;
  }
  events.send(GuiEvent::UpdateFailed{fmt::format("Не удалось запустить клиент: {}\n{}", started.error().message, shown)});
  return false;
}

void ClientStartRecord::note_start() { at_.store(now_().time_since_epoch().count()); }

std::optional<std::chrono::steady_clock::duration> ClientStartRecord::since_last_start() const {
  const auto at_count = at_.load();
  if (at_count == kNever) return std::nullopt;
  const std::chrono::steady_clock::time_point at{std::chrono::steady_clock::duration(at_count)};
  return now_() - at;
}

bool client_started_moments_ago(const ClientStartRecord& record, std::chrono::milliseconds window,
                                const GuiEventSender& events) {
  const auto since = record.since_last_start();
  if (!since || *since >= window) return false;
  log::info(log::kLauncher, "Повторный запуск клиента пропущен: прошлый запуск {} мс назад",
            std::chrono::duration_cast<std::chrono::milliseconds>(*since).count());
  // The notice stands for what is left of the guard, rounded up: it never
  // gives way while Play would still be refused.
  events.send(GuiEvent::StatusText{std::string(kClientStartedMomentsAgo),
                                   std::chrono::ceil<std::chrono::milliseconds>(window - *since)});
  events.send(GuiEvent::LogLine{std::string(kClientJustStarted)});
  return true;
}

}  // namespace launcher
