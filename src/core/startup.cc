/*
 * Runs launcher start-up on the main thread and hands its results to the background tasks and the
 * window. run_launcher clears old self-update staging files and picks a bundle: the preview file
 * named on the command line, or the built-in text. It then loads config.toml, overrides its server
 * fields from the bundle, and builds settings defaults from the config and the user locale, which
 * the saved settings file then replaces. One SharedSettingsRecord, one GUI event channel and one
 * worker command channel are created and shared by the featured-servers task, the controller and
 * the GUI. The runtime is shut down only after the GUI returns, so the tasks stop before the
 * objects they hold are released.
 */
#include "core/startup.h"

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <utility>

#include "core/file_io.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/file_lock.h"
#include "platform/system.h"

namespace launcher {
namespace {

bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

std::optional<std::string> non_blank_trimmed(std::string_view text) {
  const std::string_view trimmed = trim_unicode_whitespace(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

bool is_existing_regular_file(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

// Removes the staging file unless another launcher is writing it now; true
// when it was removed, else the reason in `error` (none for a busy one).
bool remove_unused_staging(const std::filesystem::path& staging, std::error_code& error) {
  // The lock is tried first so that a staging file another launcher is writing is skipped. Any
  // lock failure other than Busy still lets the removal go ahead, without a lock.
  auto lock = platform::try_lock_file(update_staging_lock_path(staging));
  if (!lock && lock.error().failure == platform::LockFailure::Busy) {
    log::debug(log::kSelfUpdater, "Стейджинг обновления {} занят другим лаунчером", staging.string());
    return false;
  }
  // remove gives false with no error when the file is already gone, so the caller then logs
  // nothing.
  const bool removed = std::filesystem::remove(staging, error);
  // The lock is held across the removal, so no other launcher can take it between the check and
  // the delete.
  if (lock) lock->release_removing_file();
  return removed;
}

void write_to_stderr(const std::string& line) {
  // The line feed is added here because problem lines are built without one; the flush makes the
  // message appear at once.
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void clean_update_staging(const std::optional<std::filesystem::path>& executable,
                          const std::filesystem::path& temp_dir) {
  // Without an executable path neither staging file is touched, the temporary-folder one included.
  if (!executable) return;
  // An executable path with no folder part skips only the staging file beside it.
  if (const auto folder = executable->parent_path(); !folder.empty()) {
    const auto staging = folder / kStagingBesideExecutable;
    if (is_existing_regular_file(staging)) {
      std::error_code error;
      if (remove_unused_staging(staging, error)) {
        log::info(log::kSelfUpdater, "Удалён стейджинг обновления {}", staging.string());
      } else if (error) {
        log::debug(log::kSelfUpdater, "Стейджинг обновления не удалён {}: {}", staging.string(), error.message());
      }
    }
  }
  // The temporary-folder staging file is removed without logging, and its error is dropped.
  if (const auto staging = temp_dir / kStagingInTempDir; is_existing_regular_file(staging)) {
    std::error_code ignored;
    (void)remove_unused_staging(staging, ignored);
  }
}

std::filesystem::path update_staging_lock_path(const std::filesystem::path& staging) {
  std::filesystem::path lock = staging;
  // += extends the file name instead of adding a path component: "dir/launcher_update_new.exe"
  // gives "dir/launcher_update_new.exe.lock".
  lock += ".lock";
  return lock;
}

std::optional<std::string> preview_path_from_args(const std::vector<std::string>& args) {
  // Only position 1 is checked: "prog --preview a.toml" gives "a.toml", while "prog --preview" or
  // "prog -x --preview a.toml" gives nothing.
  if (args.size() >= 3 && args[1] == "--preview") return args[2];
  return std::nullopt;
}

std::expected<StartupBundle, std::string> load_preview_bundle(const std::string& path) {
  auto text = read_text_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto preview = parse_preview_file(*text);
  // A parse error is wrapped with the path; a read error is returned as it came.
  if (!preview) return std::unexpected(fmt::format("Некорректный TOML предпросмотра ({}): {}", path, preview.error()));
  StartupBundle chosen;
  // A blank or whitespace-only path becomes an empty optional; any other path is kept trimmed.
  chosen.background_image_path = non_blank_trimmed(preview->background_image_path);
  chosen.logo_path = non_blank_trimmed(preview->launcher_logo_path);
  chosen.bundle = std::move(preview->bundle);
  return chosen;
}

StartupBundle load_builtin_bundle(std::string_view text) {
  auto bundle = parse_launcher_bundle(text);
  // A bundle that fails to parse is replaced by the fallback without any message; normal mode
  // never has images.
  return StartupBundle{bundle ? std::move(*bundle) : fallback_launcher_bundle(), std::nullopt, std::nullopt};
}

LoadedConfig load_config(const std::filesystem::path& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  // A missing file, or one whose status cannot be read, gives the default with no problem line;
  // only a file that exists but fails to read or parse reports one.
  if (error || status.type() == std::filesystem::file_type::not_found) return {load_default_config(), std::nullopt};
  auto text = read_text_file(path);
  if (!text) {
    return {load_default_config(),
            fmt::format("Не удалось прочитать {}: {}. Используем встроенный конфиг.", path.string(), text.error())};
  }
  auto config = parse_config_text(*text);
  if (!config) {
    return {load_default_config(),
            fmt::format("Не удалось разобрать {}: {}. Используем встроенный конфиг.", path.string(), config.error())};
  }
  return {std::move(*config), std::nullopt};
}

void merge_bundle_into_config(Config& config, const LauncherBundle& bundle) {
  // A blank bundle address keeps the config's; mirrors and key are replaced in every case, even by
  // empty values.
  if (!is_blank(bundle.update_server_url)) config.server.update_server_url = bundle.update_server_url;
  config.server.mirrors = bundle.mirrors;
  config.server.manifest_public_key = bundle.manifest_public_key;
}

uint64_t default_parallel_downloads(const Config& config) {
  return std::clamp<uint64_t>(config.network.max_parallel_downloads, 1, 20);
}

std::string language_from_locale(std::optional<std::string_view> locale) {
  if (!locale) return "en";
  // The prefix test is case-sensitive: "ru_RU" gives "ru", but "RU_ru" gives "en".
  if (locale->starts_with("ru")) return "ru";
  if (locale->starts_with("uk")) return "uk";
  return "en";
}

std::string detect_default_language() { return language_from_locale(platform::user_locale_name()); }

LauncherSettings load_launcher_settings(const LauncherSettings& defaults,
                                        const std::optional<std::filesystem::path>& path) {
  LauncherSettings settings = defaults;
  if (path) {
    // A file that cannot be read or parsed keeps the defaults; a parsed one replaces them as a
    // whole, not field by field. Both paths are normalized.
    if (auto text = read_text_file(*path)) {
      if (auto parsed = parse_launcher_settings(*text)) settings = std::move(*parsed);
    }
  }
  return normalize_settings(settings);
}

bool featured_servers_enabled(const LauncherBundle& bundle) {
  return !is_blank(bundle.home_hero_servers_url) || !is_blank(bundle.site_url);
}

std::expected<void, std::string> run_launcher(const std::vector<std::string>& args, const LauncherParts& parts) {
  clean_update_staging(platform::executable_path(), platform::temp_dir());

  log::info(log::kLauncher, "Создание асинхронного рантайма...");
  // Every task runs on a thread of its own, so nothing is set up in advance
  // and creating the runtime cannot fail.
  Runtime runtime;

  const std::optional<std::string> preview_path = preview_path_from_args(args);
  const bool preview = preview_path.has_value();
  StartupBundle chosen;
  if (preview) {
    log::info(log::kLauncher, "Режим предпросмотра: {}", *preview_path);
    auto loaded = load_preview_bundle(*preview_path);
    // A bad preview file ends start-up with its error before any channel, setting or task exists.
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    chosen = std::move(*loaded);
  } else {
    // The desktop shortcut is started only in normal mode.
    if (parts.start_desktop_shortcut) parts.start_desktop_shortcut();
    chosen = load_builtin_bundle(builtin_bundle_text());
  }
  const LauncherBundle& bundle = chosen.bundle;

  log::info(log::kLauncher, "Загрузка конфига...");
  LoadedConfig loaded_config = load_config();
  // A replaced config is reported on standard error, and start-up goes on with the default.
  if (loaded_config.problem) write_to_stderr(*loaded_config.problem);
  Config config = std::move(loaded_config.config);
  // Merged before the defaults are taken from it and before the controller gets its copy, so both
  // see the bundle's servers.
  merge_bundle_into_config(config, bundle);

  LauncherSettings defaults;
  // Taken from the merged config, so a configured 0 becomes 1 and 30 becomes 20.
  defaults.max_parallel_downloads = default_parallel_downloads(config);
  defaults.cache_in_appdata = true;
  defaults.language = detect_default_language();
  defaults.preferred_update_server_url.clear();
  // When no settings path can be resolved, the defaults are used after normalization.
  auto settings = std::make_shared<SharedSettingsRecord>(load_launcher_settings(defaults, resolve_settings_path()));

  auto [gui_sender, gui_receiver] = make_gui_event_channel();
  auto [command_sender, command_receiver] = make_worker_command_channel();

  const bool featured_servers = featured_servers_enabled(bundle);
  log::info(log::kLauncher, "Сборка GUI (WebView)...");
  auto refresh = std::make_shared<Notify>();
  // refresh is created either way, but the GUI gets it only when featured servers are on.
  if (featured_servers) {
    log::info(log::kLauncher, "Панель серверов: home-hero API (локаль из настроек)");
    if (parts.spawn_featured_servers) {
      parts.spawn_featured_servers(runtime,
                                   FeaturedServersStart{gui_sender, clone_launcher_bundle(bundle), settings, refresh});
    }
  }

  log::info(log::kLauncher, "Запуск фоновых задач...");
  ControllerStart controller{
      .events = gui_sender,
      .config = clone_config(config),
      .current_version = bundle.updater_version,
      .manual_mirror_urls = build_manual_mirror_urls(bundle),
      .commands = std::move(command_receiver),
      .settings = settings,
      .update_sources = std::make_shared<const std::vector<UpdateSource>>(collect_update_sources(bundle)),
      .preview = preview,
  };
  // Without a controller part, the command receiver is dropped with the unused ControllerStart.
  if (parts.spawn_controller) parts.spawn_controller(runtime, std::move(controller));

  log::info(log::kLauncher, "Запуск окна WebView...");
  GuiStart gui{
      .events = gui_sender,
      .event_receiver = std::move(gui_receiver),
      .commands = command_sender,
      .runtime = &runtime,
      .settings = settings,
      .bundle = clone_launcher_bundle(bundle),
      .background_image_path = chosen.background_image_path,
      .logo_path = chosen.logo_path,
      .preview = preview,
      .featured_servers = featured_servers,
      .version_text = fmt::format("v{}", bundle.updater_version),
      .refresh = featured_servers ? refresh : nullptr,
  };
  std::expected<void, std::string> result;
  // Without run_gui, result stays the default-constructed success value.
  if (parts.run_gui) result = parts.run_gui(std::move(gui));

  // Only an error (or a build without a window) gets here: stop the tasks
  // before the channels and the settings they hold go away.
  runtime.shutdown();
  return result;
}

}  // namespace launcher
