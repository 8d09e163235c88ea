/*
 * Translates keys through a JSON table embedded in the program. init_lang_table parses it once,
 * and tr hands it to detail::translate, which normalizes the language code, looks the key up in
 * that language's object, falls back to "en" and then to the key itself, and finally fills in
 * placeholders. The two key lists name the keys the host and the page use, and
 * keys_missing_in_english checks that the English object holds all of them. normalize_lang and
 * parse_ui_language map free-form language names to the codes the table uses.
 */
#include "core/i18n.h"

#include <array>
#include <stdexcept>

#include "core/text.h"

namespace launcher::embedded {
extern const std::string_view lang_json;
}  // namespace launcher::embedded

namespace launcher {
namespace {

// The declared size must match the initializer count: more names fail to compile, fewer leave
// empty string_views at the end that keys_missing_in_english would report as missing.
constexpr std::array<std::string_view, 52> kHostKeys = {
    "autosaveError",
    "launcherClientJustStarted",
    "launcherClientStartedMomentsAgo",
    "launcherClientUpToDate",
    "launcherDecompressingStatus",
    "launcherDownloadingLog",
    "launcherFileCheckingStatus",
    "launcherFilesCountLabel",
    "launcherGameClientNotExecutable",
    "launcherGameFolderDanglingLink",
    "launcherGameFolderLockDenied",
    "launcherGameFolderLockNeedsWrite",
    "launcherGameFolderLockNoSpace",
    "launcherGameFolderLockRefused",
    "launcherGameFolderLockSystemShort",
    "launcherGameFolderUnreachable",
    "launcherHeroServersUnavailable",
    "launcherLater",
    "launcherLockedGameFolder",
    "launcherLockedSelfUpdate",
    "launcherMandatoryUpdate",
    "launcherMirrorAutoPick",
    "launcherMirrorErrorIntro",
    "launcherMirrorErrorTitle",
    "launcherOk",
    "launcherOpenCacheFolderFailed",
    "launcherOpenCacheFolderNoPath",
    "launcherOpenCacheFolderTitle",
    "launcherOpenLinkDesktopFailed",
    "launcherOpenLinkFailedHint",
    "launcherOpenLinkFailedTitle",
    "launcherOpenLinkRefused",
    "launcherPatchComplete",
    "launcherSelfUpdateChangelog",
    "launcherSelfUpdateHint",
    "launcherSelfUpdateTitle",
    "launcherSettingsParallelErrorBody",
    "launcherSettingsParallelErrorHint",
    "launcherSettingsSaveFailedHint",
    "launcherSettingsSavedLog",
    "launcherSettingsUpdatedStatus",
    "launcherUpdateRunning",
    "launcherUpdateSourceLocalLabel",
    "launcherUpdateSourceReady",
    "launcherUpdateSourceUnknown",
    "launcherUpdaterFailedHint",
    "launcherUpdaterFailedTitle",
    "settingsTitle",
    "statusCancelled",
    "statusError",
    "unknownError",
    "updateLauncherButton",
};

// Some keys (launcherOk, settingsTitle, launcherMirrorAutoPick, launcherHeroServersUnavailable)
// sit in both lists, so keys_missing_in_english reports such a key twice when English lacks it.
constexpr std::array<std::string_view, 50> kPageKeys = {
    "cancel",
    "changelogLoadErrorText",
    "changelogLoadErrorTitle",
    "changelogLoading",
    "changelogNotFoundText",
    "changelogNotFoundTitle",
    "descSaveToAppData",
    "detailsTitle",
    "donations",
    "forum",
    "fullFileCheck",
    "langInterface",
    "launcherCancelUpdate",
    "launcherHeroBonusPrefix",
    "launcherHeroCountdownExpired",
    "launcherHeroServersUnavailable",
    "launcherMirrorAutoPick",
    "launcherMirrorPickServer",
    "launcherMirrorServerButton",
    "launcherOk",
    "launcherPlay",
    "launcherProblemsTooltip",
    "launcherProgressFile",
    "launcherUpdates",
    "loadingFiles",
    "loadingTime",
    "maxDownloads",
    "moreDetails",
    "myAccount",
    "news",
    "newsHide",
    "newsLoadErrorText",
    "newsLoadErrorTitle",
    "newsLoading",
    "newsNotFoundText",
    "newsNotFoundTitle",
    "operationLog",
    "operationLogCollapse",
    "operationLogExpand",
    "overallProgress",
    "pressStartUpdate",
    "registration",
    "save",
    "saveToAppData",
    "settings",
    "settingsTitle",
    "speed",
    "startUpdateGame",
    "support",
    "updateLabel",
};

// The member `name` of `object` when it is itself an object, else null.
const nlohmann::json* object_member(const nlohmann::json& object, std::string_view name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_object()) return nullptr;
  return &*it;
}

// The text for `key` in `language_table`, the key itself for a value that is
// not a text; none when the table does not hold the key.
const std::string* lookup(const nlohmann::json* language_table, std::string_view key, bool& found) {
  // A key whose value is not a text still counts as found, so translate does not fall back to
  // English for it: {"ru": {"save": 5}} gives "save" for Russian.
  found = false;
  if (language_table == nullptr) return nullptr;
  const auto it = language_table->find(key);
  if (it == language_table->end()) return nullptr;
  found = true;
  return it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

const nlohmann::json& init_lang_table() {
  // A function-local static: concurrent first callers wait for the one parse.
  static const nlohmann::json table = detail::parse_lang_table(embedded::lang_json);
  return table;
}

std::string tr(std::string_view language, std::string_view key, const TrArgs& args) {
  return detail::translate(init_lang_table(), language, key, args);
}

std::string normalize_lang(std::string_view text) {
  const std::string_view trimmed = trim_unicode_whitespace(text);
  // An empty or whitespace-only text maps to "en", as does any unknown code such as "de".
  if (trimmed.empty()) return "en";
  const std::string lower = ascii_lowercase(trimmed);
  if (lower == "ru" || lower == "russian" || lower == "русский") return "ru";
  if (lower == "uk" || lower == "ua" || lower == "ukrainian" || lower == "українська") return "uk";
  if (lower == "el" || lower == "es" || lower == "pt") return lower;
  return "en";
}

std::string parse_ui_language(std::string_view text) {
  const std::string_view trimmed = trim_unicode_whitespace(text);
  // Exact display names and codes are matched first, case-sensitively; everything else goes to
  // normalize_lang, which retrims the original text and lowercases it, so "RU" still gives "ru".
  if (trimmed == "ru" || trimmed == "Русский") return "ru";
  if (trimmed == "uk" || trimmed == "ua" || trimmed == "UA" || trimmed == "Українська") return "uk";
  if (trimmed == "en" || trimmed == "English") return "en";
  return normalize_lang(text);
}

std::span<const std::string_view> host_lang_keys() { return kHostKeys; }
std::span<const std::string_view> page_lang_keys() { return kPageKeys; }

namespace detail {

nlohmann::json parse_lang_table(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& error) {
    // Only a parse error is rewrapped; the logic_error carries the parser's own message after the
    // fixed prefix.
    throw std::logic_error(std::string("frontend/shared/lang.json must be valid JSON: ") + error.what());
  }
}

std::string translate(const nlohmann::json& table, std::string_view language, std::string_view key,
                      const TrArgs& args) {
  const std::string code = normalize_lang(language);
  if (!table.is_object()) throw std::logic_error("lang.json root must be object");

  bool found = false;
  const std::string* text = lookup(object_member(table, code), key, found);
  // English is tried only when the chosen language object is absent, is not an object, or lacks
  // the key.
  if (!found) text = lookup(object_member(table, "en"), key, found);
  std::string result = text != nullptr ? *text : std::string(key);
  return replace_placeholders(std::move(result), args);
}

std::string replace_placeholders(std::string text, const TrArgs& args) {
  for (const auto& [name, value] : args) {
    const std::string placeholder = "{" + name + "}";
    std::string out;
    std::size_t from = 0;
    // The search resumes after each replaced placeholder, so a value is never rescanned for the
    // same name: "{n} of {n}" with n = "3" gives "3 of 3". A later argument does see earlier
    // values, so a value holding "{m}" is replaced when m comes after it.
    for (std::size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, from)) {
      out.append(text, from, at - from);
      out += value;
      from = at + placeholder.size();
    }
    // The placeholder is at least two characters long, so `from` stays 0 only when nothing
    // matched, and the text is kept without copying.
    if (from == 0) continue;
    out.append(text, from, std::string::npos);
    text = std::move(out);
  }
  return text;
}

std::vector<std::string> keys_missing_in_english(const nlohmann::json& table) {
  std::vector<std::string> missing;
  const nlohmann::json* english = table.is_object() ? object_member(table, "en") : nullptr;
  const auto check = [&](std::string_view key) {
    // Without an "en" object every host and page key is reported.
    if (english == nullptr) {
      missing.emplace_back(key);
      return;
    }
    const auto it = english->find(key);
    // A non-text value counts as missing, matching translate, which would show the bare key for
    // it.
    if (it == english->end() || !it->is_string()) missing.emplace_back(key);
  };
  for (const std::string_view key : kHostKeys) check(key);
  for (const std::string_view key : kPageKeys) check(key);
  return missing;
}

}  // namespace detail
}  // namespace launcher
