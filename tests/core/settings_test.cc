/*
 * Tests how launcher settings are normalised, parsed, serialised, located and saved.
 * normalize_settings maps language aliases to ru, uk or en, limits the download count to 1 through
 * 20 and trims the address, while parse and serialize form a TOML round trip. The SettingsFiles
 * fixture clears the per-user folder variables and points chosen ones into a temporary folder.
 * ScopedEnv puts the old values back when each test ends.
 */
#include "core/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/file_io.h"
#include "scoped_env.h"
#include "support/temp_dir.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;

TEST(Settings, NormalizeLanguage) {
  // Matching ignores ASCII case and surrounding whitespace, including non-breaking and ideographic
  // spaces. The Cyrillic names match only in lower case, and region forms such as ru-RU or the
  // code UA fall back to en.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Russian ", "ru"},
      {"ru", "ru"},
      {"русский", "ru"},
      {"Русский", "en"},
      {"UA", "en"},
      {"UK", "uk"},
      {"\u00a0Ukrainian\t", "uk"},
      {"українська", "uk"},
      {"es", "en"},
      {"el", "en"},
      {"", "en"},
      {"\u3000ru\u3000", "ru"},
      {"ru-RU", "en"},
      {"RUSSIAN", "ru"},
  };
  for (const auto& [input, expected] : cases) {
    LauncherSettings settings;
    settings.language = input;
    EXPECT_EQ(normalize_settings(settings).language, expected) << '"' << input << '"';
  }
}

TEST(Settings, NormalizeLimitsAndAddress) {
  // Counts are clamped to 1 through 20, so 0 becomes 1, and 64 and UINT64_MAX become 20.
  const std::vector<std::pair<uint64_t, uint64_t>> downloads = {{0, 1},   {1, 1},   {19, 19},
                                                                {20, 20}, {64, 20}, {UINT64_MAX, 20}};
  for (const auto& [input, expected] : downloads) {
    LauncherSettings settings;
    settings.max_parallel_downloads = input;
    EXPECT_EQ(normalize_settings(settings).max_parallel_downloads, expected) << input;
  }
  LauncherSettings settings;
  settings.cache_in_appdata = false;
  // The surrounding spaces and the newline are trimmed, but the trailing slash stays.
  settings.preferred_update_server_url = "  https://a.example.com/ \n";
  const auto normal = normalize_settings(settings);
  EXPECT_EQ(normal.preferred_update_server_url, "https://a.example.com/");
  EXPECT_FALSE(normal.cache_in_appdata);
}

TEST(Settings, ParseReadsTheFileAndOptionalAddress) {
  // Unknown keys are ignored and the missing address reads as empty. Parsing does no normalising,
  // so 0 and "Russian " survive until normalize_settings turns them into 1 and ru.
  auto settings = parse_launcher_settings(
      "max_parallel_downloads = 0\ncache_in_appdata = false\nlanguage = \"Russian \"\nunknown = 1\n");
  ASSERT_TRUE(settings.has_value()) << settings.error();
  EXPECT_EQ(*settings, (LauncherSettings{0, false, "Russian ", ""}));
  EXPECT_EQ(normalize_settings(*settings), (LauncherSettings{1, false, "ru", ""}));
}

TEST(Settings, ParseRefusesIncompleteOrWrongFiles) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"max_parallel_downloads = 4\nlanguage = \"ru\"", "missing field `cache_in_appdata`"},
      {"max_parallel_downloads = -1\ncache_in_appdata = true\nlanguage = \"ru\"",
       "invalid value: integer `-1`, expected u64"},
      {"max_parallel_downloads = 4\ncache_in_appdata = \"yes\"\nlanguage = \"ru\"",
       "invalid type: string \"yes\", expected a boolean"},
      {"max_parallel_downloads = 4\ncache_in_appdata = true\nlanguage = \"ru\"\npreferred_update_server_url = 3",
       "invalid type: integer `3`, expected a string"},
      {"max_parallel_downloads = 4\ncache_in_appdata = true\nLanguage = \"ru\"", "missing field `language`"},
  };
  for (const auto& [text, message] : cases) {
    auto settings = parse_launcher_settings(text);
    ASSERT_FALSE(settings.has_value()) << text;
    // Only the last line of the error is compared. For a one-line error rfind gives npos, and npos
    // plus one wraps to zero, so the whole text is used then.
    EXPECT_EQ(settings.error().substr(settings.error().rfind('\n') + 1), message) << settings.error();
  }
}

TEST(Settings, SerializedFormIsFourLinesAndReadsBack) {
  const LauncherSettings settings{4, true, "ru", ""};
  EXPECT_EQ(
      serialize_launcher_settings(settings),
      "max_parallel_downloads = 4\ncache_in_appdata = true\nlanguage = \"ru\"\npreferred_update_server_url = \"\"\n");

  // The serialiser must escape quotes, a backslash, a newline, control bytes and Cyrillic text so
  // that they read back unchanged.
  const LauncherSettings awkward{20, false, "en", "D:\\mirror \"new\"\n\x01\x7f/путь"};
  auto read_back = parse_launcher_settings(serialize_launcher_settings(awkward));
  ASSERT_TRUE(read_back.has_value()) << read_back.error();
  EXPECT_EQ(*read_back, awkward);
}

// Points every per-user folder variable at a fresh temporary folder (or
// nowhere) and restores the environment afterwards.
class SettingsFiles : public ::testing::Test {
 protected:
  // Clearing in SetUp means only the variables a test sets are visible; env_ remembers each first
  // original value for its destructor.
  void SetUp() override { testing::clear_user_folder_env(env_); }
  fs::path roaming() const { return temp_.path() / "roaming"; }
  fs::path local() const { return temp_.path() / "local"; }

  testing::ScopedEnv env_;
  testing::TempDir temp_;
};

TEST_F(SettingsFiles, PathRules) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> variables;  // value relative to the temp folder
    std::string settings;                                        // "" when there is none
    std::string cache;
  };
  // The cache goes to LOCALAPPDATA over APPDATA, and to APPDATA over XDG_DATA_HOME. LOCALAPPDATA
  // alone yields a cache path but no settings path. With HOME alone, the .config and .local/share
  // subfolders are used.
  const std::vector<Case> cases = {
      {"Windows variables",
       {{"APPDATA", "roaming"}, {"LOCALAPPDATA", "local"}},
       "roaming/DovrikLauncher/launcher_settings.toml",
       "local/DovrikLauncher/file_state_cache.json"},
      {"only APPDATA",
       {{"APPDATA", "roaming"}},
       "roaming/DovrikLauncher/launcher_settings.toml",
       "roaming/DovrikLauncher/file_state_cache.json"},
      {"only LOCALAPPDATA", {{"LOCALAPPDATA", "local"}}, "", "local/DovrikLauncher/file_state_cache.json"},
      {"platform folders",
       {{"XDG_CONFIG_HOME", "config"}, {"XDG_DATA_HOME", "data"}},
       "config/DovrikLauncher/launcher_settings.toml",
       "data/DovrikLauncher/file_state_cache.json"},
      {"home only",
       {{"HOME", "home"}},
       "home/.config/DovrikLauncher/launcher_settings.toml",
       "home/.local/share/DovrikLauncher/file_state_cache.json"},
      {"APPDATA before the platform folders",
       {{"APPDATA", "roaming"}, {"XDG_DATA_HOME", "data"}},
       "roaming/DovrikLauncher/launcher_settings.toml",
       "roaming/DovrikLauncher/file_state_cache.json"},
      {"nothing set", {}, "", ""},
  };
  for (const auto& c : cases) {
    // Each case starts from a cleared environment so variables set in earlier cases do not leak
    // into it.
    testing::clear_user_folder_env(env_);
    for (const auto& [name, value] : c.variables) env_.set(name, (temp_.path() / value).string());
    const auto settings = resolve_settings_path();
    const auto feed_seen = resolve_feed_seen_path();
    const auto cache = resolve_file_state_cache_path();
    if (c.settings.empty()) {
      EXPECT_FALSE(settings.has_value()) << c.name;
      EXPECT_FALSE(feed_seen.has_value()) << c.name;
    } else {
      ASSERT_TRUE(settings.has_value()) << c.name;
      EXPECT_EQ(*settings, temp_.path() / c.settings) << c.name;
      ASSERT_TRUE(feed_seen.has_value()) << c.name;
      // The feed-seen file sits beside the settings file and resolves exactly when the settings
      // path does.
      EXPECT_EQ(*feed_seen, settings->parent_path() / "feed_seen.json") << c.name;
    }
    if (c.cache.empty()) {
      EXPECT_FALSE(cache.has_value()) << c.name;
    } else {
      ASSERT_TRUE(cache.has_value()) << c.name;
      EXPECT_EQ(*cache, temp_.path() / c.cache) << c.name;
    }
  }
  EXPECT_FALSE(fs::exists(roaming()));  // resolving creates nothing
}

TEST_F(SettingsFiles, SaveWritesTheNormalisedRecordAndCreatesTheFolder) {
  env_.set("APPDATA", roaming().string());
  const LauncherSettings settings{64, false, "es", "  https://a.example.com/  "};
  // Save normalises a copy: 64 becomes 20, es becomes en and the address is trimmed, while the
  // argument stays as given.
  ASSERT_TRUE(save_launcher_settings(settings).has_value());
  EXPECT_EQ(settings.language, "es");  // the caller's record is not changed

  const auto path = roaming() / "DovrikLauncher" / "launcher_settings.toml";
  auto text = read_text_file(path);
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text,
            "max_parallel_downloads = 20\ncache_in_appdata = false\nlanguage = \"en\"\n"
            "preferred_update_server_url = \"https://a.example.com/\"\n");
  auto read_back = read_launcher_settings_file(path);
  ASSERT_TRUE(read_back.has_value()) << read_back.error();
  EXPECT_EQ(*read_back, normalize_settings(settings));

  ASSERT_TRUE(save_launcher_settings(LauncherSettings{3, true, "uk", ""}).has_value());
  EXPECT_EQ(read_launcher_settings_file(path).value(), (LauncherSettings{3, true, "uk", ""}));
  // A single entry after the second save shows the rewrite leaves no extra file beside the
  // settings.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(SettingsFiles, SaveWithoutAFolderFailsAndCreatesNothing) {
  env_.set("LOCALAPPDATA", local().string());
  // With only LOCALAPPDATA set there is no settings path, so save fails with its fixed message
  // even though a cache path resolves, and nothing is created.
  auto saved = save_launcher_settings(LauncherSettings{});
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "Не удалось определить путь для настроек");
  EXPECT_TRUE(resolve_file_state_cache_path().has_value());
  EXPECT_TRUE(fs::is_empty(temp_.path()));
}

TEST_F(SettingsFiles, SaveReportsTheSystemErrorAndKeepsTheOldFile) {
  // A plain file named roaming blocks folder creation; the system's message is passed through and
  // the file keeps its text.
  temp_.write("roaming", "a file where the folder should be");
  env_.set("APPDATA", roaming().string());
  auto saved = save_launcher_settings(LauncherSettings{});
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "Not a directory");
  EXPECT_EQ(read_text_file(roaming()).value(), "a file where the folder should be");
}

}  // namespace
}  // namespace launcher
