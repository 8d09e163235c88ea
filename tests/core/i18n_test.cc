/*
 * Tests the text lookup: tr finds a key in the chosen language, falls back to English and then to
 * the key itself, and fills "{name}" placeholders from TrArgs. The layers below it are tested
 * directly: replace_placeholders, translate over any JSON table, parse_lang_table, and the two
 * language-name normalisers. The LangTable fixture loads the real table once through
 * init_lang_table and checks its shape against the keys the host and the page read: six languages,
 * text values only, the English placeholders kept, and markup only in saveToAppData.
 */
#include "core/i18n.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace launcher {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(Tr, LooksUpWithFallbacksAndPlaceholders) {
  struct Case {
    std::string language;
    std::string key;
    TrArgs args;
    std::string expected;
  };
  // Arguments are applied in turn to the text as it stands. With done="{total}" the text becomes
  // "Files: {total} / {total}", which total then fills to "10 / 10". A value is never rescanned
  // for its own name, so error="{error}" stays literal. Placeholders with no argument stay as
  // written.
  const std::vector<Case> cases = {
      {"ru", "launcherCancelUpdate", {}, "Cancel"},  // missing in Russian
      {"de", "launcherOk", {}, "OK"},
      {"", "launcherPatchComplete", {}, "Client updated successfully"},
      {"ru", "launcherPatchComplete", {}, "Клиент успешно обновлён"},
      {"Русский", "launcherPatchComplete", {}, "Client updated successfully"},  // normalises to en
      {" RU ", "launcherUpdateRunning", {}, "Обновление уже выполняется"},
      {"en", "launcherUpdateRunning", {}, "Update is already running"},
      {"uk", "autosaveError", {{"error", "x"}}, "Error auto-saving settings: x"},  // missing in Ukrainian
      {"es", "launcherMirrorErrorTitle", {}, "Update data not found"},         // missing in Spanish
      {"en", "noSuchKeyAnywhere", {}, "noSuchKeyAnywhere"},
      {"ru", "noSuchKeyAnywhere", {{"a", "b"}}, "noSuchKeyAnywhere"},
      {"en", "launcherFilesCountLabel", {{"done", "3"}, {"total", "10"}}, "Files: 3 / 10"},
      {"en", "launcherFilesCountLabel", {{"done", "3"}}, "Files: 3 / {total}"},
      {"en", "launcherFilesCountLabel", {{"done", "{total}"}, {"total", "10"}}, "Files: 10 / 10"},
      {"en", "launcherFilesCountLabel", {{"total", "{done}"}, {"done", "1"}}, "Files: 1 / 1"},
      {"en", "launcherFilesCountLabel", {{"other", "x"}}, "Files: {done} / {total}"},
      {"ru", "launcherDownloadingLog", {{"server", "Primary"}, {"path", "bin/game.exe"}},
       "Скачивание с Primary: bin/game.exe"},
      {"en", "launcherSelfUpdateChangelog", {{"version", "1.2.3"}}, "A new version 1.2.3 is available."},
      {"ru", "statusError", {{"error", "{error}"}}, "Ошибка: {error}"},  // no replacement loop
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tr(c.language, c.key, c.args), c.expected) << c.language << " / " << c.key;
  }
}

TEST(ReplacePlaceholders, ReplacesEveryOccurrenceLeftToRight) {
  EXPECT_EQ(detail::replace_placeholders("{a}{a}-{a}", {{"a", "x"}}), "xx-x");
  EXPECT_EQ(detail::replace_placeholders("{a}", {{"a", "{a}{a}"}}), "{a}{a}");
  // Only the inner "{a}" is a placeholder, so the outer braces survive around "b".
  EXPECT_EQ(detail::replace_placeholders("{{a}}", {{"a", "b"}}), "{b}");
  EXPECT_EQ(detail::replace_placeholders("{a} {b}", {{"a", "{b}"}, {"b", "c"}}), "c c");
}

TEST(Translate, FollowsTheTableShape) {
  const auto table = nlohmann::json::parse(R"({
    "en": {"k": "english", "number": 5, "onlyEn": "fallback"},
    "ru": {"k": "", "number": "пять", "list": []},
    "uk": "not an object"
  })");
  struct Case {
    std::string language;
    std::string key;
    std::string expected;
  };
  // An English value of 5 gives the key rather than a text, and a language present as a text but
  // not an object is skipped for English.
  const std::vector<Case> cases = {
      {"ru", "k", ""},              // an empty text in the language still wins
      {"ru", "list", "list"},       // a value that is not a text gives the key
      {"en", "number", "number"},
      {"ru", "number", "пять"},
      {"ru", "onlyEn", "fallback"},
      {"uk", "k", "english"},       // a language that is not an object falls back
      {"pt", "k", "english"},       // a language that is missing falls back
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::translate(table, c.language, c.key, {}), c.expected) << c.language << " / " << c.key;
  }
  EXPECT_EQ(detail::translate(nlohmann::json::object(), "en", "k", {}), "k");
}

// A root that is not an object throws std::logic_error instead of giving back the key.
TEST(Translate, RootThatIsNotAnObjectIsAPanic) {
  try {
    (void)detail::translate(nlohmann::json::array(), "en", "k", {});
    FAIL() << "no exception";
  } catch (const std::logic_error& error) {
    EXPECT_STREQ(error.what(), "lang.json root must be object");
  }
}

// The trailing comma makes the JSON invalid; the message must start with the fixed prefix and
// carry the parser's own text.
TEST(ParseLangTable, InvalidJsonIsAPanicWithTheParserError) {
  try {
    (void)detail::parse_lang_table(R"({"en": {"k": "v",}})");
    FAIL() << "no exception";
  } catch (const std::logic_error& error) {
    EXPECT_THAT(error.what(), StartsWith("frontend/shared/lang.json must be valid JSON"));
    EXPECT_THAT(error.what(), HasSubstr("parse error"));
  }
}

TEST(NormalizeLang, MapsNamesAndCodes) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // Surrounding whitespace is trimmed and only A-Z are lower-cased, so "Русский" with its capital
  // letter misses "русский" and falls to "en". Region forms such as "ru-RU" and unsupported codes
  // such as "de" also give "en".
  const std::vector<Case> cases = {
      {"", "en"},         {" \t ", "en"},      {"ru", "ru"},          {"  RU  ", "ru"},
      {"Russian", "ru"},  {"русский", "ru"},   {"Русский", "en"},     // only A-Z are lower-cased
      {"uk", "uk"},       {"UA", "uk"},        {" UA ", "uk"},        {"Ukrainian", "uk"},
      {"українська", "uk"}, {"el", "el"},      {"ES", "es"},          {"pt", "pt"},
      {"en", "en"},       {"Deutsch", "en"},   {"de", "en"},          {"ru-RU", "en"},
      {"\xC2\xA0ru\xE3\x80\x80", "ru"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_lang(c.input), c.expected) << c.input;
}

TEST(ParseUiLanguage, ComparesExactlyThenNormalises) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // Exact display names are matched before normalising, so "Русский" gives "ru" here though
  // normalize_lang gives "en". Surrounding whitespace, "\n" included, is ignored.
  const std::vector<Case> cases = {
      {"ru", "ru"},       {"Русский", "ru"},    {" Русский ", "ru"},   {"uk", "uk"},
      {"ua", "uk"},       {"UA", "uk"},         {"  UA\n", "uk"},      {"Українська", "uk"},
      {"en", "en"},       {"English", "en"},    {"el", "el"},          {"RU", "ru"},
      {"Russian", "ru"},  {"Deutsch", "en"},    {"", "en"},            {"pt", "pt"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_ui_language(c.input), c.expected) << c.input;
}

// The placeholders of a text ("{name}" with a name of letters), sorted, with
// repetitions.
std::multiset<std::string> placeholders_of(const std::string& text) {
  std::multiset<std::string> found;
  // From each '{' the letters that follow are taken. A match needs at least one letter and a
  // closing '}', so "{}" and "{a b}" are skipped, and in "{{a}}" only the second brace yields
  // "{a}".
  for (std::size_t open = text.find('{'); open != std::string::npos; open = text.find('{', open + 1)) {
    std::size_t end = open + 1;
    while (end < text.size() && std::isalpha(static_cast<unsigned char>(text[end]))) ++end;
    if (end > open + 1 && end < text.size() && text[end] == '}') found.insert(text.substr(open, end - open + 1));
  }
  return found;
}

class LangTable : public ::testing::Test {
 protected:
  // A reference to the table init_lang_table returns, bound in each test's constructor.
  const nlohmann::json& table = init_lang_table();
};

TEST_F(LangTable, EnglishHoldsEveryKeyTheLauncherReads) {
  // The two lists have 102 entries in all, but the union at 523 must hold 98, so four entries are
  // shared or repeated.
  EXPECT_EQ(host_lang_keys().size(), 52u);
  EXPECT_EQ(page_lang_keys().size(), 50u);
  EXPECT_THAT(detail::keys_missing_in_english(table), ::testing::IsEmpty());
  // A non-text English value counts as missing.
  EXPECT_THAT(detail::keys_missing_in_english(nlohmann::json::parse(R"({"en": {"launcherOk": 1}})")),
              ::testing::Contains("launcherOk"));
}

TEST_F(LangTable, HoldsTheSixLanguagesWithOnlyReadKeys) {
  std::set<std::string> used(host_lang_keys().begin(), host_lang_keys().end());
  used.insert(page_lang_keys().begin(), page_lang_keys().end());
  ASSERT_EQ(used.size(), 98u);

  const std::set<std::string> mirror_keys = {"launcherMirrorAutoPick",     "launcherMirrorErrorIntro",
                                             "launcherMirrorErrorTitle",   "launcherMirrorPickServer",
                                             "launcherMirrorServerButton", "launcherProblemsTooltip"};
  // The keys each language is expected to lack. held must equal the used keys minus these exactly,
  // so an unused extra key fails as well as a newly missing one. Spanish lacks
  // launcherCancelUpdate on top of the mirror keys.
  std::map<std::string, std::set<std::string>> absent = {
      {"el", mirror_keys}, {"en", {}}, {"es", mirror_keys}, {"pt", mirror_keys},
      {"ru", {"launcherCancelUpdate"}}, {"uk", {"launcherCancelUpdate", "autosaveError"}}};
  absent["es"].insert("launcherCancelUpdate");

  ASSERT_TRUE(table.is_object());
  // The table holds exactly the six languages listed in absent.
  ASSERT_EQ(table.size(), absent.size());
  for (const auto& [code, missing] : absent) {
    ASSERT_TRUE(table.contains(code) && table[code].is_object()) << code;
    std::set<std::string> held;
    for (const auto& [key, value] : table[code].items()) {
      EXPECT_TRUE(used.contains(key)) << code << " holds an unused key " << key;
      EXPECT_TRUE(value.is_string()) << code << " / " << key;
      held.insert(key);
    }
    std::set<std::string> expected;
    std::set_difference(used.begin(), used.end(), missing.begin(), missing.end(),
                        std::inserter(expected, expected.end()));
    EXPECT_EQ(held, expected) << code;
  }
}

TEST_F(LangTable, EveryLanguageKeepsTheEnglishPlaceholders) {
  const auto& english = table["en"];
  // English is checked against itself as well. Multisets make a dropped or doubled placeholder
  // fail even when the names match.
  for (const auto& [code, texts] : table.items()) {
    for (const auto& [key, value] : texts.items()) {
      ASSERT_TRUE(english.contains(key)) << code << " / " << key;
      EXPECT_EQ(placeholders_of(value.get<std::string>()), placeholders_of(english[key].get<std::string>()))
          << code << " / " << key;
    }
  }
}

TEST_F(LangTable, SaveToAppDataHoldsTheClickableSpanInEveryLanguage) {
  const std::string span = R"(<span id="open-appdata-archive-link" class="clickable-link">AppData</span>)";
  for (const auto& [code, texts] : table.items()) {
    const std::string text = texts.at("saveToAppData").get<std::string>();
    EXPECT_THAT(text, HasSubstr(span)) << code;
    EXPECT_GT(text.size(), span.size()) << code << ": the span needs its sentence";
    for (const auto& [key, value] : texts.items()) {
      if (key == "saveToAppData") continue;
      // Any '<' in another text fails, so saveToAppData is the only text that holds markup.
      EXPECT_EQ(value.get<std::string>().find('<'), std::string::npos) << code << " / " << key;
    }
  }
  EXPECT_EQ(tr("en", "saveToAppData"), "Cache downloads in " + span);
}

}  // namespace
}  // namespace launcher
