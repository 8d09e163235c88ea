/*
 * Tests parse_config_text, the reader of the launcher settings with updater, server, game and
 * network sections. Every case edits one valid text, kValid, through two helpers: replaced swaps
 * one substring, and with_root_section moves a section to root-level keys. Accepted cases compare
 * the whole Config with an edited copy of kValid's reading. Rejected cases compare the error's
 * last line. Three tests pin the full error layout of position line, excerpt and caret underline.
 * The last test ties the built-in text to the hand-built defaults.
 */
#include "core/config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace launcher {
namespace {

// Holds every required key. manifest_public_key is left out because it is optional and reads as
// empty. Sections are separated by blank lines, which with_root_section uses to find where a
// section ends.
const std::string kValid = R"([updater]
version = "1.0.0"

[server]
update_server_url = "https://u.example.com"
mirrors = ["https://m.example.com"]

[game]
game_path = "C:/Games/Dovrik"
check_on_start = true
auto_start_game = false
game_exe = "system/qx.exe"

[network]
proxy = ""
connect_timeout_sec = 10
read_timeout_sec = 30
max_parallel_downloads = 8
dns_override = ""
)";

// Replaces only the first occurrence of `from`. EXPECT_NE reports an edit whose target is absent
// from the text.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

TEST(Config, ReadsAllSectionsAndMissingKeyIsEmpty) {
  auto config = parse_config_text(kValid);
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->updater.version, "1.0.0");
  EXPECT_EQ(config->server.update_server_url, "https://u.example.com");
  EXPECT_EQ(config->server.mirrors, std::vector<std::string>{"https://m.example.com"});
  EXPECT_EQ(config->server.manifest_public_key, "");
  EXPECT_EQ(config->game.game_path, "C:/Games/Dovrik");
  EXPECT_TRUE(config->game.check_on_start);
  EXPECT_FALSE(config->game.auto_start_game);
  EXPECT_EQ(config->game.game_exe, "system/qx.exe");
  EXPECT_EQ(config->network.connect_timeout_sec, 10u);
  EXPECT_EQ(config->network.read_timeout_sec, 30u);
  EXPECT_EQ(config->network.max_parallel_downloads, 8u);
}

// Removes the section `name` (header and keys) and puts `lines` at the root,
// before the first header.
std::string with_root_section(std::string text, const std::string& name, const std::string& lines) {
  // A section ends at the first blank line after its header, and end + 2 removes that blank line
  // as well. The last section, [network], has no blank line after it because kValid ends with a
  // single newline, so it runs to the end of the text.
  const auto start = text.find("[" + name + "]\n");
  EXPECT_NE(start, std::string::npos) << name;
  auto end = text.find("\n\n", start);
  end = end == std::string::npos ? text.size() : end + 2;
  text.erase(start, end - start);
  // The new lines go before every header, since TOML would otherwise put them in the table above
  // them.
  return lines + "\n" + text;
}

struct AcceptedCase {
  std::string name;
  std::string text;
  Config expected_change;  // applied to the reading of kValid
};

TEST(Config, AcceptedForms) {
  // value() throws if kValid does not read, which ends the test. Every case starts from a copy of
  // this reading.
  const Config base = parse_config_text(kValid).value();
  // Copies base and applies one change, so each expected Config differs from kValid's reading only
  // in the fields that change touches.
  auto with = [&](auto change) {
    Config config = base;
    change(config);
    return config;
  };
  const std::vector<AcceptedCase> cases = {
      {"extra section and extra key", replaced(kValid, "[game]", "[extra]\nx = 1\n\n[game]\nunknown = [1, 2]"), base},
      {"zero parallelism", replaced(kValid, "max_parallel_downloads = 8", "max_parallel_downloads = 0"),
       with([](Config& c) { c.network.max_parallel_downloads = 0; })},
      {"empty mirror list", replaced(kValid, R"(mirrors = ["https://m.example.com"])", "mirrors = []"),
       with([](Config& c) { c.server.mirrors.clear(); })},
      {"key given", replaced(kValid, "mirrors = [", "manifest_public_key = \"ab\"\nmirrors = ["),
       with([](Config& c) { c.server.manifest_public_key = "ab"; })},
      {"server as positional array", with_root_section(kValid, "server", "server = [\"A\", [\"B\"]]"),
       with([](Config& c) {
         // Two elements suffice for the positional form: the third, manifest_public_key, is left
         // empty. A single element is refused in the rejected cases.
         c.server = {"A", {"B"}, ""};
       })},
      {"updater array with a surplus element", with_root_section(kValid, "updater", "updater = [\"2.0\", \"ignored\"]"),
       with([](Config& c) { c.updater.version = "2.0"; })},
      {"section as inline table and dotted keys",
       with_root_section(with_root_section(kValid, "updater", "updater = { version = \"3\" }"), "server",
                         "server.update_server_url = \"D:/patch\"\nserver.mirrors = []"),
       with([](Config& c) {
         // The inline updater table and the dotted server keys replace their sections whole. The
         // omitted manifest key stays empty.
         c.updater.version = "3";
         c.server = {"D:/patch", {}, ""};
       })},
  };
  for (const auto& c : cases) {
    auto config = parse_config_text(c.text);
    ASSERT_TRUE(config.has_value()) << c.name << ": " << config.error();
    EXPECT_EQ(*config, c.expected_change) << c.name;
  }
}

struct RejectedCase {
  std::string name;
  std::string text;
  std::string message;  // the error's last line
};

// Keys match case-sensitively, so Game_Path leaves game_path missing. A float is refused for a u64
// even when whole. The message prints it in plain decimal, never with an exponent: 1e3 shows as
// 1000.0 and 1.25e-7 as 0.000000125. Quotes and control characters in a string are shown escaped.
TEST(Config, RejectedFormsNameTheFault) {
  const std::vector<RejectedCase> cases = {
      {"empty text", "", "missing field `updater`"},
      {"no network section", kValid.substr(0, kValid.find("[network]")), "missing field `network`"},
      {"no game_exe", replaced(kValid, "game_exe = \"system/qx.exe\"\n", ""), "missing field `game_exe`"},
      {"key differing in case", replaced(kValid, "game_path =", "Game_Path ="), "missing field `game_path`"},
      {"negative time-out", replaced(kValid, "connect_timeout_sec = 10", "connect_timeout_sec = -1"),
       "invalid value: integer `-1`, expected u64"},
      {"fractional time-out", replaced(kValid, "read_timeout_sec = 30", "read_timeout_sec = 2.5"),
       "invalid type: floating point `2.5`, expected u64"},
      {"whole float time-out", replaced(kValid, "read_timeout_sec = 30", "read_timeout_sec = 1e3"),
       "invalid type: floating point `1000.0`, expected u64"},
      {"huge float time-out", replaced(kValid, "read_timeout_sec = 30", "read_timeout_sec = -1.5e40"),
       "invalid type: floating point `-15000000000000000000000000000000000000000.0`, expected u64"},
      {"tiny float time-out", replaced(kValid, "read_timeout_sec = 30", "read_timeout_sec = 1.25e-7"),
       "invalid type: floating point `0.000000125`, expected u64"},
      {"parallelism as string", replaced(kValid, "max_parallel_downloads = 8", "max_parallel_downloads = \"8\""),
       "invalid type: string \"8\", expected u64"},
      {"boolean as string", replaced(kValid, "check_on_start = true", "check_on_start = \"true\""),
       "invalid type: string \"true\", expected a boolean"},
      {"mirrors as string", replaced(kValid, R"(mirrors = ["https://m.example.com"])", R"(mirrors = "x")"),
       "invalid type: string \"x\", expected a sequence"},
      {"mirror element a number", replaced(kValid, R"(mirrors = ["https://m.example.com"])", "mirrors = [1]"),
       "invalid type: integer `1`, expected a string"},
      {"path as boolean", replaced(kValid, "game_path = \"C:/Games/Dovrik\"", "game_path = false"),
       "invalid type: boolean `false`, expected a string"},
      {"proxy as table", replaced(kValid, "proxy = \"\"", "proxy = {}"), "invalid type: map, expected a string"},
      {"server array too short", with_root_section(kValid, "server", "server = [\"A\"]"),
       "invalid length 1, expected struct ServerConfig with 3 elements"},
      {"updater array empty", with_root_section(kValid, "updater", "updater = []"),
       "invalid length 0, expected struct UpdaterConfig with 1 element"},
      {"section as string", with_root_section(kValid, "updater", "updater = \"x\""),
       "invalid type: string \"x\", expected struct UpdaterConfig"},
      {"string with quotes shown escaped", replaced(kValid, "check_on_start = true", R"(check_on_start = "a\"b\n")"),
       R"(invalid type: string "a\"b\n", expected a boolean)"},
  };
  // The compared part starts after the last newline, which leaves out the position and excerpt
  // lines.
  for (const auto& c : cases) {
    auto config = parse_config_text(c.text);
    ASSERT_FALSE(config.has_value()) << c.name;
    const std::string& error = config.error();
    EXPECT_EQ(error.substr(error.rfind('\n') + 1), c.message) << c.name << ":\n" << error;
  }
}

TEST(Config, TypeErrorShowsTheLineWithTheValueUnderlined) {
  auto config = parse_config_text(replaced(kValid, "check_on_start = true", "check_on_start = \"true\""));
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error(),
            "TOML parse error at line 10, column 18\n"
            "   |\n"
            "10 | check_on_start = \"true\"\n"
            "   |                  ^^^^^^\n"
            "invalid type: string \"true\", expected a boolean");
}

TEST(Config, SyntaxErrorBeginsWithItsPositionAndShowsTheLine) {
  auto config = parse_config_text("[updater]\nversion = \n");
  ASSERT_FALSE(config.has_value());
  EXPECT_TRUE(config.error().starts_with("TOML parse error at line 2, column ")) << config.error();
  EXPECT_NE(config.error().find("\n  |\n2 | version = \n  |"), std::string::npos) << config.error();
}

TEST(Config, MissingFieldInASectionPointsAtItsHeader) {
  auto config = parse_config_text(replaced(kValid, "game_exe = \"system/qx.exe\"\n", ""));
  ASSERT_FALSE(config.has_value());
  EXPECT_TRUE(config.error().starts_with("TOML parse error at line 8, column 1\n  |\n8 | [game]\n  | ^^^^^^\n"))
      << config.error();
}

// Parsing default_config_text, load_default_config and the hand-built Config must all give the
// same defaults.
TEST(Config, BuiltInTextReadsAsTheHandBuiltValues) {
  auto config = parse_config_text(default_config_text());
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(*config, hand_built_default_config());
  EXPECT_EQ(load_default_config(), hand_built_default_config());
  EXPECT_TRUE(config->server.update_server_url.starts_with("https://"));
  EXPECT_TRUE(config->server.update_server_url.ends_with("/test"));
}

}  // namespace
}  // namespace launcher
