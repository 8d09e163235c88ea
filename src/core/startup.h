// Start-up of the launcher: the steps that run on the main thread before the
// window (staging clean-up, command line, bundle, configuration, language,
// settings, channels) and the hand-offs to the background tasks and the GUI.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bundle.h"
#include "core/config.h"
#include "core/messages.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "core/update_sources.h"

namespace launcher {

inline constexpr std::string_view kConfigFileName = "config.toml";
inline constexpr std::string_view kFatalErrorFileName = "fatal_error.txt";
// Left by an earlier self-update: beside the executable, and in the temporary
// folder when the executable had no folder of its own.
inline constexpr std::string_view kStagingBesideExecutable = "launcher_update.download.exe";
inline constexpr std::string_view kStagingInTempDir = "launcher_update_new.exe";

// The lock file of a staging file: its name with ".lock" appended, beside
// it. A self-update holds it while it writes and installs the staging file,
// so that two launchers never write one staging file together, and removes
// it when it is done.
[[nodiscard]] std::filesystem::path update_staging_lock_path(const std::filesystem::path& staging);

// Wakes the featured-servers task for an immediate refresh (the page fires it
// when the player changes the language).
using HeroRefreshSignal = std::shared_ptr<Notify>;

// What the featured-servers task is given.
struct FeaturedServersStart {
  GuiEventSender events;
  LauncherBundle bundle;
  SharedSettings settings;
  HeroRefreshSignal refresh;
};

// What the controller task is given.
struct ControllerStart {
  GuiEventSender events;
  Config config;
  std::string current_version;
  std::vector<std::string> manual_mirror_urls;
  WorkerCommandReceiver commands;
  SharedSettings settings;
  UpdateSourceList update_sources;
  bool preview = false;
};

// What the GUI is given; it runs on the main thread.
struct GuiStart {
  GuiEventSender events;
  GuiEventReceiver event_receiver;
  WorkerCommandSender commands;
  Runtime* runtime = nullptr;  // for the tasks the GUI starts itself
  SharedSettings settings;
  LauncherBundle bundle;
  std::optional<std::string> background_image_path;
  std::optional<std::string> logo_path;
  bool preview = false;
  bool featured_servers = false;
  std::string version_text;
  HeroRefreshSignal refresh;  // null unless featured_servers
};

// The parts that start-up hands over to. An empty function is a part this
// build does not have; start-up goes on without it.
struct LauncherParts {
  // Starts the desktop-shortcut thread (normal mode only; not joined).
  std::function<void()> start_desktop_shortcut;
  // Spawns the featured-servers task on the runtime (not awaited).
  std::function<void(Runtime&, FeaturedServersStart)> spawn_featured_servers;
  // Spawns the controller task on the runtime (not awaited).
  std::function<void(Runtime&, ControllerStart)> spawn_controller;
  // Runs the window on this thread. On success it ends the process itself;
  // it comes back only with an error.
  std::function<std::expected<void, std::string>(GuiStart)> run_gui;
};

// Deletes the self-update staging files: the one beside `executable` (logged),
// then the one in `temp_dir` (silently). A staging file that another
// launcher's self-update holds now is left to it. Without an executable path
// nothing is touched.
void clean_update_staging(const std::optional<std::filesystem::path>& executable,
                          const std::filesystem::path& temp_dir);

// The preview file's path when the first argument after the program name is
// exactly "--preview" and a second one follows.
[[nodiscard]] std::optional<std::string> preview_path_from_args(const std::vector<std::string>& args);

// The bundle start-up works with and the two local images of preview mode.
struct StartupBundle {
  LauncherBundle bundle;
  std::optional<std::string> background_image_path;
  std::optional<std::string> logo_path;
};

// Preview mode: the bundle and images of the preview file at `path`.
[[nodiscard]] std::expected<StartupBundle, std::string> load_preview_bundle(const std::string& path);
// Normal mode: the bundle read from `text`, or the hand-built fallback.
[[nodiscard]] StartupBundle load_builtin_bundle(std::string_view text);

// "config.toml" from the current directory, or the built-in default. A
// problem line (for standard error, without its line feed) says why the
// default replaced a file that exists.
struct LoadedConfig {
  Config config;
  std::optional<std::string> problem;
};
[[nodiscard]] LoadedConfig load_config(const std::filesystem::path& path = kConfigFileName);

// Overrides the update address (when the bundle's is not blank), the mirrors
// and the manifest key of `config` with the bundle's.
void merge_bundle_into_config(Config& config, const LauncherBundle& bundle);
// The configured download parallelism limited to 1..20 (the settings default).
[[nodiscard]] uint64_t default_parallel_downloads(const Config& config);
// "ru", "uk" or "en" from a locale name such as "ru_RU.UTF-8" or "uk-UA".
[[nodiscard]] std::string language_from_locale(std::optional<std::string_view> locale);
[[nodiscard]] std::string detect_default_language();
// The settings file at `path` passed through normalize_settings, or `defaults`
// when there is no path or the file cannot be read or parsed. Never writes.
[[nodiscard]] LauncherSettings load_launcher_settings(const LauncherSettings& defaults,
                                                      const std::optional<std::filesystem::path>& path);
// Whether the featured-servers panel has an address to ask.
[[nodiscard]] bool featured_servers_enabled(const LauncherBundle& bundle);

// The whole start-up with `args` (program name first). Comes back only when
// start-up or the GUI failed (an error sentence), or when this build has no
// GUI to hand the main thread to (success).
[[nodiscard]] std::expected<void, std::string> run_launcher(const std::vector<std::string>& args,
                                                            const LauncherParts& parts);

}  // namespace launcher
