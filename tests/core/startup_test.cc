/*
 * Tests start-up: reading the command line, config.toml, the saved settings and preview or
 * built-in bundles, merging a bundle into the configuration, choosing limits and language,
 * cleaning update staging files, and run_launcher as a whole. The fixtures change into a temporary
 * folder. run_launcher is driven through a LauncherParts whose members only record what they are
 * handed. The tests can then compare what the controller, the GUI and the featured-servers part
 * each received, and check that the two channels are joined.
 */
#include "core/startup.h"

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/log_capture.h"
#include "core/scoped_current_dir.h"
#include "core/scoped_env.h"
#include "platform/file_lock.h"
#include "support/temp_dir.h"

namespace launcher {
namespace {

using namespace std::chrono_literals;
using testing::read_file;

// A valid settings file behind one key of `parts` dotted parts (100 KB at 50,000).
std::string deeply_dotted_key(std::size_t parts) {
  // The three required keys make the file otherwise valid, so only the key depth can make it fail.
  // Each part adds two bytes, so 50,000 parts come to about 100 KB.
  std::string text = "max_parallel_downloads = 3\ncache_in_appdata = false\nlanguage = \"ru\"\n";
  for (std::size_t i = 0; i < parts; ++i) text += "a.";
  return text + "a = 1\n";
}

// A full configuration text with one `[network]` parallelism value.
std::string config_with_parallelism(int value) {
  std::string text(default_config_text());
  const std::string key = "max_parallel_downloads = ";
  // Replaces the rest of the first line holding the key; for value 3, a line
  // max_parallel_downloads = 8 turns into max_parallel_downloads = 3.
  const auto at = text.find(key);
  const auto end = text.find('\n', at);
  return text.replace(at, end - at, key + std::to_string(value));
}

TEST(StartupCommandLine, PreviewNeedsTheExactOptionAndAPath) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> preview;
  };
  // Only an exact --preview as the second argument counts. The third argument is the path even if
  // it is empty, and anything after it is ignored.
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{"launcher"}, std::nullopt},
      {{"launcher", "--preview"}, std::nullopt},
      {{"launcher", "--PREVIEW", "p.toml"}, std::nullopt},
      {{"launcher", "-preview", "p.toml"}, std::nullopt},
      {{"launcher", "x", "--preview", "p.toml"}, std::nullopt},
      {{"launcher", "--preview", "p.toml"}, "p.toml"},
      {{"launcher", "--preview", "p.toml", "extra"}, "p.toml"},
      {{"launcher", "--preview", ""}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(preview_path_from_args(c.args), c.preview) << ::testing::PrintToString(c.args);
  }
}

class StartupFilesTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  // Declared after dir_, so it is destroyed first and the old working folder is back before the
  // temporary one is removed.
  testing::ScopedCurrentDir cwd_{dir_.path()};
};

TEST_F(StartupFilesTest, MissingConfigGivesTheDefaultSilently) {
  // load_config reads config.toml from the current folder, and a missing file is not reported as a
  // problem.
  const LoadedConfig loaded = load_config();
  EXPECT_EQ(loaded.config, load_default_config());
  EXPECT_FALSE(loaded.problem.has_value());
}

TEST_F(StartupFilesTest, ReadableConfigIsUsed) {
  dir_.write("config.toml", config_with_parallelism(3));
  const LoadedConfig loaded = load_config();
  EXPECT_FALSE(loaded.problem.has_value()) << *loaded.problem;
  EXPECT_EQ(loaded.config.network.max_parallel_downloads, 3u);
}

TEST_F(StartupFilesTest, BrokenConfigGivesTheDefaultAndOneProblemLine) {
  struct Case {
    const char* what;
    std::string content;
    std::string prefix;
    std::string whole;  // when the whole line is known
  };
  // Each broken file yields the default configuration plus one line with a fixed prefix and a
  // fixed closing sentence. The UTF-8 case fixes the whole line, with the reader's message in the
  // middle.
  const std::vector<Case> cases = {
      {"syntax error", "[updater\nversion = 1", "Не удалось разобрать config.toml: ", ""},
      {"empty file", "", "Не удалось разобрать config.toml: ", ""},
      {"not UTF-8", "[updater]\nversion = \"\xff\"\n", "",
       "Не удалось прочитать config.toml: stream did not contain valid UTF-8. Используем встроенный конфиг."},
  };
  for (const auto& c : cases) {
    dir_.write("config.toml", c.content);
    const LoadedConfig loaded = load_config();
    EXPECT_EQ(loaded.config, load_default_config()) << c.what;
    ASSERT_TRUE(loaded.problem.has_value()) << c.what;
    if (!c.whole.empty()) {
      EXPECT_EQ(*loaded.problem, c.whole) << c.what;
    }
    EXPECT_TRUE(loaded.problem->starts_with(c.prefix)) << c.what << ": " << *loaded.problem;
    EXPECT_TRUE(loaded.problem->ends_with(". Используем встроенный конфиг.")) << c.what;
  }
}

TEST_F(StartupFilesTest, ConfigFolderCannotBeRead) {
  // A folder under the config name turns the system's Is a directory message into the problem
  // line.
  std::filesystem::create_directory(dir_.path() / "config.toml");
  const LoadedConfig loaded = load_config();
  EXPECT_EQ(loaded.config, load_default_config());
  EXPECT_EQ(loaded.problem, "Не удалось прочитать config.toml: Is a directory. Используем встроенный конфиг.");
}

TEST_F(StartupFilesTest, SettingsFileOrDefaults) {
  const LauncherSettings defaults{.max_parallel_downloads = 7,
                                  .cache_in_appdata = true,
                                  .language = "uk",
                                  .preferred_update_server_url = ""};
  struct Case {
    const char* what;
    std::optional<std::string> content;  // none: no file
    LauncherSettings expected;
  };
  // Any read, parse or type failure, including an over-deep key, falls back to the given defaults.
  // A good file is normalised, so 64 becomes 20 and the padded values are trimmed.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, defaults},
      {"not TOML", "max_parallel_downloads = = 3", defaults},
      {"missing required key", "max_parallel_downloads = 3\nlanguage = \"ru\"\n", defaults},
      {"negative count", "max_parallel_downloads = -1\ncache_in_appdata = false\nlanguage = \"ru\"\n", defaults},
      {"not UTF-8", "max_parallel_downloads = 3\ncache_in_appdata = false\nlanguage = \"\xff\"\n", defaults},
      {"a key of 50,000 dotted parts", deeply_dotted_key(50'000), defaults},
      {"normalised on the way in",
       "max_parallel_downloads = 64\ncache_in_appdata = false\nlanguage = \" Russian \"\n"
       "preferred_update_server_url = \" https://m.example/ \"\n",
       {.max_parallel_downloads = 20,
        .cache_in_appdata = false,
        .language = "ru",
        .preferred_update_server_url = "https://m.example/"}},
  };
  const auto path = dir_.path() / "DovrikLauncher" / "launcher_settings.toml";
  for (const auto& c : cases) {
    // Each case starts without a file; remove does nothing when none exists.
    std::filesystem::remove(path);
    if (c.content) dir_.write("DovrikLauncher/launcher_settings.toml", *c.content);
    EXPECT_EQ(load_launcher_settings(defaults, path), c.expected) << c.what;
    // Start-up never writes the settings file.
    if (c.content) {
      EXPECT_EQ(read_file(path), *c.content) << c.what;
    } else {
      EXPECT_FALSE(std::filesystem::exists(path)) << c.what;
    }
  }
  // With no settings path at all, the defaults come back unchanged.
  EXPECT_EQ(load_launcher_settings(defaults, std::nullopt), defaults);
}

TEST_F(StartupFilesTest, PreviewFileGivesBundleAndTrimmedImagePaths) {
  dir_.write("preview.toml",
             "background_image_path = \"  art/bg.png \"\n"
             "launcher_logo_path = \" \\t \"\n"
             "project_name = \"Предпросмотр\"\n");
  // Image paths are trimmed, and one left blank after trimming, even with a tab, becomes no path.
  auto loaded = load_preview_bundle("preview.toml");
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->bundle.project_name, "Предпросмотр");
  EXPECT_EQ(loaded->background_image_path, "art/bg.png");
  EXPECT_EQ(loaded->logo_path, std::nullopt);
}

TEST_F(StartupFilesTest, PreviewFileErrors) {
  // A missing preview file gives only the system's message. A parse error instead carries a prefix
  // naming the file, followed by a detail.
  EXPECT_EQ(load_preview_bundle("missing.toml").error(), "No such file or directory");

  dir_.write("broken.toml", "project_name = [\n");
  const std::string broken = load_preview_bundle("broken.toml").error();
  EXPECT_TRUE(broken.starts_with("Некорректный TOML предпросмотра (broken.toml): ")) << broken;
  EXPECT_GT(broken.size(), std::string("Некорректный TOML предпросмотра (broken.toml): ").size());

  dir_.write("latin1.toml", "project_name = \"\xe9\"\n");
  EXPECT_EQ(load_preview_bundle("latin1.toml").error(), "stream did not contain valid UTF-8");
}

TEST(StartupBundle, BuiltinTextOrFallback) {
  // A wrong type, or text that is not TOML, makes the whole built-in bundle fall back, not just
  // the bad key.
  EXPECT_EQ(load_builtin_bundle("window_width = \"wide\"").bundle, fallback_launcher_bundle());
  EXPECT_EQ(load_builtin_bundle("not [[ toml").bundle, fallback_launcher_bundle());
  const StartupBundle read = load_builtin_bundle("project_name = \"Другой\"\n");
  EXPECT_EQ(read.bundle.project_name, "Другой");
  EXPECT_FALSE(read.background_image_path.has_value());
  EXPECT_FALSE(read.logo_path.has_value());
}

TEST(StartupMerge, BundleOverridesServerSection) {
  Config configured = load_default_config();
  configured.server.update_server_url = "https://configured.example";
  configured.server.mirrors = {"https://configured-mirror.example"};
  configured.server.manifest_public_key = "configured-key";
  configured.network.max_parallel_downloads = 5;

  struct Case {
    const char* what;
    LauncherBundle bundle;
    ServerConfig expected;
  };
  LauncherBundle blank_address;
  blank_address.update_server_url = " \t ";
  LauncherBundle full;
  full.update_server_url = " https://bundle.example/ ";
  full.mirrors = {"https://m1.example", "https://m2.example"};
  full.manifest_public_key = "bundle-key";
  // A blank bundle address keeps the configured one, but the mirrors and key are replaced in both
  // cases, even by empty values. A non-blank address is copied without trimming.
  const std::vector<Case> cases = {
      {"blank address keeps the configured one, empty lists and key replace",
       blank_address,
       {"https://configured.example", {}, ""}},
      {"address taken unchanged", full, {" https://bundle.example/ ", full.mirrors, "bundle-key"}},
  };
  for (const auto& c : cases) {
    // Each case works on a fresh copy of the configured values.
    Config config = configured;
    merge_bundle_into_config(config, c.bundle);
    EXPECT_EQ(config.server, c.expected) << c.what;
    // Nothing outside [server] changes.
    EXPECT_EQ(config.network, configured.network) << c.what;
    EXPECT_EQ(config.game, configured.game) << c.what;
    EXPECT_EQ(config.updater, configured.updater) << c.what;
  }
}

TEST(StartupParallelism, LimitedToOneThroughTwenty) {
  // The limit is clamped to 1 through 20, and the configuration's own value is left as it was.
  const std::vector<std::pair<uint64_t, uint64_t>> cases = {{0, 1}, {1, 1}, {7, 7}, {20, 20}, {21, 20}, {50, 20}};
  for (const auto& [configured, expected] : cases) {
    Config config = load_default_config();
    config.network.max_parallel_downloads = configured;
    EXPECT_EQ(default_parallel_downloads(config), expected) << configured;
    EXPECT_EQ(config.network.max_parallel_downloads, configured);
  }
}

TEST(StartupLanguage, FromTheFirstTwoCharactersOfTheLocale) {
  // Only a lowercase ru or uk in the first two characters selects a language; RU-ru, a single
  // letter, C and POSIX all give en.
  const std::vector<std::pair<std::optional<std::string_view>, std::string>> cases = {
      {std::nullopt, "en"}, {"", "en"},      {"ru", "ru"},    {"ru-RU", "ru"},       {"ru_RU.UTF-8", "ru"},
      {"uk-UA", "uk"},      {"uk_UA", "uk"}, {"en-US", "en"}, {"de-DE", "en"},       {"be-BY", "en"},
      {"RU-ru", "en"},      {"r", "en"},     {"C", "en"},     {"C.UTF-8", "en"},     {"POSIX", "en"},
  };
  for (const auto& [locale, expected] : cases) {
    EXPECT_EQ(language_from_locale(locale), expected) << locale.value_or("(none)");
  }
}

TEST(StartupLanguage, LocaleVariablesInPriorityOrder) {
  testing::ScopedEnv env;
  struct Case {
    std::optional<std::string> lc_all, lc_messages, lang;
    std::string expected;
  };
  // LC_ALL wins over LC_MESSAGES, which wins over LANG. Empty values are skipped, but the first
  // non-empty one decides even when it is unsupported, so de_DE gives en rather than falling
  // through to uk.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, "en"},
      {std::nullopt, std::nullopt, "ru_RU.UTF-8", "ru"},
      {"", "", "ru_RU.UTF-8", "ru"},
      {std::nullopt, "uk_UA.UTF-8", "ru_RU.UTF-8", "uk"},
      {"de_DE.UTF-8", "uk_UA.UTF-8", "ru_RU.UTF-8", "en"},
  };
  for (const auto& c : cases) {
    const std::pair<const char*, const std::optional<std::string>*> vars[] = {
        {"LC_ALL", &c.lc_all}, {"LC_MESSAGES", &c.lc_messages}, {"LANG", &c.lang}};
    // An empty optional unsets the variable, so values from earlier cases cannot leak into later
    // ones.
    for (const auto& [name, value] : vars) {
      if (*value) {
        env.set(name, **value);
      } else {
        env.unset(name);
      }
    }
    EXPECT_EQ(detect_default_language(), c.expected) << c.lang.value_or("-");
  }
}

TEST(StartupFeaturedServers, NeedsAServersOrSiteAddress) {
  struct Case {
    std::string servers, site;
    bool expected;
  };
  // Either address enables the panel once it is trimmed of whitespace, including a non-breaking
  // space.
  const std::vector<Case> cases = {
      {"", "", false},
      {"  ", "\t\u00A0", false},
      {"https://servers.example/api", "", true},
      {"", " https://site.example ", true},
  };
  for (const auto& c : cases) {
    LauncherBundle bundle;
    bundle.home_hero_servers_url = c.servers;
    bundle.site_url = c.site;
    EXPECT_EQ(featured_servers_enabled(bundle), c.expected) << c.servers << "|" << c.site;
  }
}

class StagingTest : public ::testing::Test {
 protected:
  // Both folders exist before each test. beside_ and in_temp_ are the two staging names the
  // cleaner looks for, and log_ captures its output.
  StagingTest() {
    std::filesystem::create_directories(exe_dir_);
    std::filesystem::create_directories(temp_);
  }
  testing::TempDir dir_;
  std::filesystem::path exe_dir_ = dir_.path() / "app";
  std::filesystem::path temp_ = dir_.path() / "tmp";
  std::filesystem::path beside_ = exe_dir_ / "launcher_update.download.exe";
  std::filesystem::path in_temp_ = temp_ / "launcher_update_new.exe";
  testing::LogCapture log_;
};

TEST_F(StagingTest, RemovesBothStagingFilesAndNamesTheOneBesideTheExecutable) {
  dir_.write("app/launcher_update.download.exe", "old build");
  dir_.write("tmp/launcher_update_new.exe", "old build");
  // A file whose name only starts with the staging name must survive.
  dir_.write("app/launcher_update.download.exe.keep", "unrelated");
  clean_update_staging(exe_dir_ / "launcher", temp_);
  EXPECT_FALSE(std::filesystem::exists(beside_));
  EXPECT_FALSE(std::filesystem::exists(in_temp_));
  EXPECT_TRUE(std::filesystem::exists(exe_dir_ / "launcher_update.download.exe.keep"));
  const std::string out = log_.out();
  EXPECT_TRUE(out.ends_with("[INFO] Удалён стейджинг обновления " + beside_.string() + "\n")) << out;
  // Removing the temporary staging file logs nothing, so the output has exactly one line: the one
  // naming the file beside the executable.
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
  EXPECT_EQ(log_.err(), "");
}

// A second launcher starting while the first installs its update leaves the
// staging file being written alone; once that install has let go, the next
// start removes it, and its lock file with it.
TEST_F(StagingTest, AStagingFileAnotherLauncherIsWritingIsLeftToIt) {
  dir_.write("app/launcher_update.download.exe", "half a build");
  dir_.write("tmp/launcher_update_new.exe", "half a build");
  {
    // Holding each staging lock plays the part of a launcher still writing its update.
    // clean_update_staging must skip both files while the locks are held.
    auto beside_lock = platform::try_lock_file(update_staging_lock_path(beside_));
    auto temp_lock = platform::try_lock_file(update_staging_lock_path(in_temp_));
    ASSERT_TRUE(beside_lock && temp_lock);
    clean_update_staging(exe_dir_ / "launcher", temp_);
    EXPECT_EQ(testing::read_file(beside_), "half a build");
    EXPECT_EQ(testing::read_file(in_temp_), "half a build");
    EXPECT_EQ(log_.out().find("[INFO]"), std::string::npos) << log_.out();
  }
  // Leaving the block released both locks, so this call removes the staging files and their .lock
  // files.
  clean_update_staging(exe_dir_ / "launcher", temp_);
  EXPECT_FALSE(std::filesystem::exists(beside_));
  EXPECT_FALSE(std::filesystem::exists(in_temp_));
  // The lock path is the staging path with .lock appended.
  EXPECT_EQ(update_staging_lock_path(beside_), exe_dir_ / "launcher_update.download.exe.lock");
  EXPECT_FALSE(std::filesystem::exists(update_staging_lock_path(beside_)));
  EXPECT_FALSE(std::filesystem::exists(update_staging_lock_path(in_temp_)));
}

TEST_F(StagingTest, FoldersWithTheStagingNamesAreLeftAlone) {
  // Folders under the staging names stay with their contents, and nothing is logged.
  std::filesystem::create_directories(beside_ / "inner");
  std::filesystem::create_directories(in_temp_ / "inner");
  clean_update_staging(exe_dir_ / "launcher", temp_);
  EXPECT_TRUE(std::filesystem::exists(beside_ / "inner"));
  EXPECT_TRUE(std::filesystem::exists(in_temp_ / "inner"));
  EXPECT_EQ(log_.out(), "");
}

TEST_F(StagingTest, ExecutableWithoutFolderStillCleansTheTemporaryFolder) {
  dir_.write("tmp/launcher_update_new.exe", "old build");
  // A bare file name has no folder to look beside, so only the temporary folder is cleaned.
  clean_update_staging(std::filesystem::path("launcher"), temp_);
  EXPECT_FALSE(std::filesystem::exists(in_temp_));
  EXPECT_EQ(log_.out(), "");
}

TEST_F(StagingTest, UnknownExecutableTouchesNothing) {
  dir_.write("tmp/launcher_update_new.exe", "old build");
  // Without an executable path, even the temporary folder is left as it is.
  clean_update_staging(std::nullopt, temp_);
  EXPECT_TRUE(std::filesystem::exists(in_temp_));
}

// run_launcher with recording stand-ins for the parts it hands over to.
class RunLauncherTest : public ::testing::Test {
 protected:
  // APPDATA points at a folder that does not exist. With LC_ALL and LC_MESSAGES cleared, LANG
  // makes uk the default language.
  RunLauncherTest() {
    env_.set("APPDATA", (dir_.path() / "appdata").string());
    env_.unset("LC_ALL");
    env_.unset("LC_MESSAGES");
    env_.set("LANG", "uk_UA.UTF-8");
    parts_.start_desktop_shortcut = [this] { ++shortcut_starts_; };
    parts_.spawn_featured_servers = [this](Runtime&, FeaturedServersStart start) { featured_ = std::move(start); };
    parts_.spawn_controller = [this](Runtime&, ControllerStart start) { controller_ = std::move(start); };
    // Recording the GuiStart and returning an error makes run_launcher return that same error.
    parts_.run_gui = [this](GuiStart start) -> std::expected<void, std::string> {
      gui_ = std::move(start);
      return std::unexpected(std::string("окно не создано"));
    };
  }

  testing::TempDir dir_;
  // As in StartupFilesTest, declared after dir_ so the working folder is restored before the
  // temporary folder is removed.
  testing::ScopedCurrentDir cwd_{dir_.path()};
  testing::ScopedEnv env_;
  testing::LogCapture log_;
  LauncherParts parts_;
  int shortcut_starts_ = 0;
  std::optional<FeaturedServersStart> featured_;
  std::optional<ControllerStart> controller_;
  std::optional<GuiStart> gui_;
};

TEST_F(RunLauncherTest, NormalModeHandsEveryPartWhatItNeeds) {
  dir_.write("config.toml", config_with_parallelism(0));
  // run_launcher returns the GUI's error, so by the time it returns each recorded part has been
  // handed its start data.
  const auto result = run_launcher({"launcher"}, parts_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "окно не создано");

  // The expected values come from parsing the built-in bundle text, as run_launcher does without
  // --preview.
  const LauncherBundle bundle = load_builtin_bundle(builtin_bundle_text()).bundle;
  EXPECT_EQ(shortcut_starts_, 1);
  ASSERT_TRUE(controller_ && gui_);

  EXPECT_EQ(controller_->current_version, bundle.updater_version);
  EXPECT_EQ(controller_->manual_mirror_urls, build_manual_mirror_urls(bundle));
  ASSERT_TRUE(controller_->update_sources);
  EXPECT_EQ(*controller_->update_sources, collect_update_sources(bundle));
  EXPECT_FALSE(controller_->preview);
  // The configuration keeps its own parallelism; the settings default is limited.
  EXPECT_EQ(controller_->config.network.max_parallel_downloads, 0u);
  // The expected configuration is built the way start-up builds it: config.toml parsed, then the
  // built-in bundle merged over it.
  Config merged = parse_config_text(config_with_parallelism(0)).value();
  merge_bundle_into_config(merged, bundle);
  EXPECT_EQ(controller_->config, merged);

  const LauncherSettings settings = gui_->settings->get();
  EXPECT_EQ(settings, (LauncherSettings{.max_parallel_downloads = 1,
                                        .cache_in_appdata = true,
                                        .language = "uk",
                                        .preferred_update_server_url = ""}));
  EXPECT_EQ(gui_->settings, controller_->settings);
  EXPECT_EQ(gui_->bundle, bundle);
  EXPECT_EQ(gui_->version_text, "v" + bundle.updater_version);
  EXPECT_FALSE(gui_->preview);
  EXPECT_FALSE(gui_->background_image_path.has_value());
  EXPECT_FALSE(gui_->logo_path.has_value());
  EXPECT_EQ(gui_->runtime != nullptr, true);

  // The featured-servers part is started only when the bundle has a servers or site address. It
  // then shares the GUI's settings and refresh handle.
  EXPECT_EQ(gui_->featured_servers, featured_servers_enabled(bundle));
  if (gui_->featured_servers) {
    ASSERT_TRUE(featured_.has_value());
    EXPECT_EQ(featured_->bundle, bundle);
    EXPECT_EQ(featured_->settings, gui_->settings);
    ASSERT_TRUE(gui_->refresh);
    EXPECT_EQ(featured_->refresh, gui_->refresh);
  }

  // The two channels join the GUI and the controller.
  EXPECT_TRUE(gui_->commands.send(WorkerCommand::StartCheck{true}));
  // The StartCheck sent by the GUI is what the controller receives. The controller's StatusText
  // reaches the GUI's event receiver.
  auto command = controller_->commands.try_receive();
  ASSERT_TRUE(command.has_value());
  EXPECT_TRUE(command->get_if<WorkerCommand::StartCheck>()->full_scan);
  EXPECT_TRUE(controller_->events.send(GuiEvent::StatusText{"от контроллера"}));
  auto event = gui_->event_receiver.try_receive();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->get_if<GuiEvent::StatusText>()->text, "от контроллера");

  // Start-up reads the settings but does not create the APPDATA folder.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "appdata"));
  const std::string out = log_.out();
  for (const char* line : {"Создание асинхронного рантайма...", "Загрузка конфига...", "Сборка GUI (WebView)...",
                           "Запуск фоновых задач...", "Запуск окна WebView..."}) {
    EXPECT_NE(out.find(std::string("[INFO] ") + line + "\n"), std::string::npos) << line;
  }
}

TEST_F(RunLauncherTest, PreviewModeUsesThePreviewFileAndNoShortcut) {
  dir_.write("preview.toml",
             "background_image_path = \" bg.png \"\n"
             "launcher_logo_path = \"   \"\n"
             "project_name = \"Предпросмотр\"\n"
             "updater_version = \"2.5.0\"\n"
             "site_url = \" \"\n"
             "home_hero_servers_url = \"\"\n");
  // The trailing argument is ignored. With a blank site address and an empty servers address the
  // panel stays off, so no featured-servers part starts and no panel log line appears.
  const auto result = run_launcher({"launcher", "--preview", "preview.toml", "ignored"}, parts_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(shortcut_starts_, 0);
  EXPECT_FALSE(featured_.has_value());
  ASSERT_TRUE(controller_ && gui_);
  EXPECT_TRUE(controller_->preview);
  EXPECT_EQ(controller_->current_version, "2.5.0");
  EXPECT_TRUE(gui_->preview);
  EXPECT_EQ(gui_->bundle.project_name, "Предпросмотр");
  EXPECT_EQ(gui_->version_text, "v2.5.0");
  // The background path is trimmed, and the blank logo path becomes none, as in
  // load_preview_bundle.
  EXPECT_EQ(gui_->background_image_path, "bg.png");
  EXPECT_FALSE(gui_->logo_path.has_value());
  EXPECT_FALSE(gui_->featured_servers);
  EXPECT_FALSE(gui_->refresh);
  EXPECT_NE(log_.out().find("[INFO] Режим предпросмотра: preview.toml\n"), std::string::npos);
  EXPECT_EQ(log_.out().find("Панель серверов"), std::string::npos);
}

TEST_F(RunLauncherTest, UnreadablePreviewEndsStartUpBeforeAnyPart) {
  // A preview file that cannot be read makes run_launcher return the system's message before the
  // shortcut, controller or GUI parts are called.
  const auto result = run_launcher({"launcher", "--preview", "missing.toml"}, parts_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "No such file or directory");
  EXPECT_EQ(shortcut_starts_, 0);
  EXPECT_FALSE(controller_ || gui_ || featured_);
}

TEST_F(RunLauncherTest, SavedSettingsWinOverTheDefaults) {
  // A complete saved file under APPDATA replaces the defaults, and the missing address reads as
  // empty.
  dir_.write("appdata/DovrikLauncher/launcher_settings.toml",
             "max_parallel_downloads = 4\ncache_in_appdata = false\nlanguage = \"ru\"\n");
  ASSERT_FALSE(run_launcher({"launcher"}, parts_).has_value());
  ASSERT_TRUE(gui_.has_value());
  EXPECT_EQ(gui_->settings->get(), (LauncherSettings{.max_parallel_downloads = 4,
                                                     .cache_in_appdata = false,
                                                     .language = "ru",
                                                     .preferred_update_server_url = ""}));
}

TEST_F(RunLauncherTest, GuiErrorShutsDownTheTasksItStarted) {
  std::atomic<bool> task_ended{false};
  // The task blocks in receive until the runtime's stop token ends it. task_ended being true after
  // run_launcher returns shows the GUI error path stopped the background task and waited for it.
  parts_.spawn_controller = [&](Runtime& runtime, ControllerStart start) {
    runtime.spawn_background([&task_ended, commands = std::move(start.commands)]() mutable {
      // Waits for commands until start-up shuts the runtime down.
      while (commands.receive(this_task::stop_token()).has_value()) {
      }
      task_ended = true;
    });
  };
  ASSERT_FALSE(run_launcher({"launcher"}, parts_).has_value());
  EXPECT_TRUE(task_ended.load());
}

TEST_F(RunLauncherTest, BuildWithoutPartsRunsEveryStep) {
  // With every part left empty, start-up still runs each step, and the result is success.
  const auto result = run_launcher({"launcher"}, LauncherParts{});
  EXPECT_TRUE(result.has_value());
  EXPECT_NE(log_.out().find("[INFO] Запуск окна WebView...\n"), std::string::npos);
}

}  // namespace
}  // namespace launcher
