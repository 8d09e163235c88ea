// Worker events to page patches: the text rules and every event variant.
#include "gui/event_patches.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/i18n.h"
#include "core/log_capture.h"

namespace launcher {
namespace {

using nlohmann::json;

// The UTF-8 bytes of the horizontal ellipsis, which the expectations below put wherever an address
// was removed or a status line was cut.
const std::string kEllipsis = "\xE2\x80\xA6";

TEST(RedactUrls, HidesEveryWebAddressUpToWhiteSpace) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"", ""},
      {"no address here", "no address here"},
      {"GET https://host/a?b=c failed", "GET " + kEllipsis + " failed"},
      {"see http://x/y\tand https://z\n", "see " + kEllipsis + "\tand " + kEllipsis + "\n"},
      {"glued:xhttp://host/path end", "glued:x" + kEllipsis + " end"},
      {"at the end https://host", "at the end " + kEllipsis},
      {"form\ffeed https://a\rb", "form\ffeed " + kEllipsis + "\rb"},
      {"HTTPS://Upper.case/ too", kEllipsis + " too"},  // a scheme in any case
      {"GET hTtP://mixed/x", "GET " + kEllipsis},
      {"ftp://other.scheme stays", "ftp://other.scheme stays"},
      {"vertical\vhttps://a\vb", "vertical\v" + kEllipsis},  // a vertical tab does not end it
  };
  // Streaming the input names the failing case.
  for (const auto& c : cases) EXPECT_EQ(redact_urls(c.text), c.expected) << c.text;
}

// Line breaks and runs of white space collapse to single spaces, and the sentence after "Error: "
// keeps at most 84 characters. A longer one keeps 83 and gets the ellipsis. Worked: 42 x, one
// space and 42 y make 85 characters, so 42 x, the space and 40 y remain; the 100 a's alone already
// pass the limit, so nothing after them appears.
TEST(FormatErrorStatus, OneLineCutAfter83CharactersInsideTheSentence) {
  const std::string long_error = std::string(100, 'a') + "\n  second line\r\n" + std::string(100, 'b');
  EXPECT_EQ(format_error_status(long_error, "en"), "Error: " + std::string(83, 'a') + kEllipsis);

  // The text is trimmed at both ends, and the inner run of space, newline and tab becomes one
  // space.
  EXPECT_EQ(format_error_status("  disk \n\t full  ", "en"), "Error: disk full");
  // Text that is only white space, including the ideographic space U+3000, counts as empty and
  // gives the unknown-error text without the "Error: " prefix.
  EXPECT_EQ(format_error_status(" \n\u3000 ", "en"), "Unknown error");
  // For another language that fallback comes from tr with the unknownError key.
  EXPECT_EQ(format_error_status("", "ru"), tr("ru", "unknownError"));

  // 84 characters stay whole; 85 are cut. Characters, not bytes, are counted.
  const std::string cyrillic_84 = [] {
    std::string text;
    // Each "ж" is two bytes in UTF-8, so the text is 84 characters but 168 bytes.
    for (int i = 0; i < 84; ++i) text += "ж";
    return text;
  }();
  // 84 characters fit the limit, so nothing is cut.
  EXPECT_EQ(format_error_status(cyrillic_84, "en"), "Error: " + cyrillic_84);
  // At 85 characters the cut keeps 83 characters, which here are 166 bytes, hence substr(0, 83 *
  // 2).
  EXPECT_EQ(format_error_status(cyrillic_84 + "ж", "en"),
            "Error: " + cyrillic_84.substr(0, 83 * 2) + kEllipsis);
  // Words joined by single spaces count their space.
  EXPECT_EQ(format_error_status(std::string(42, 'x') + "   " + std::string(42, 'y'), "en"),
            "Error: " + std::string(42, 'x') + " " + std::string(40, 'y') + kEllipsis);
}

// Only the whole "__qxi18n:" prefix, colon included, makes the rest a key that tr looks up for the
// language. The bare prefix yields an empty key and an empty result, and without the colon the
// text comes back unchanged.
TEST(TranslateMarkedKey, OnlyTheFullPrefixNamesAKey) {
  EXPECT_EQ(translate_marked_key("__qxi18n:launcherClientUpToDate", "en"), "Client is already up to date");
  EXPECT_EQ(translate_marked_key("__qxi18n:launcherClientUpToDate", "ru"), tr("ru", "launcherClientUpToDate"));
  EXPECT_EQ(translate_marked_key("__qxi18n:", "en"), "");
  EXPECT_EQ(translate_marked_key("__qxi18n", "en"), "__qxi18n");
  EXPECT_EQ(translate_marked_key("plain", "en"), "plain");
}

// Values are clamped to 0..100, infinities included, and NaN becomes JSON null.
TEST(PercentJson, ClampsAndWritesNaNAsNull) {
  EXPECT_EQ(percent_json(-5), json(0.0));
  EXPECT_EQ(percent_json(250), json(100.0));
  EXPECT_EQ(percent_json(37.5f), json(37.5));
  EXPECT_EQ(percent_json(std::numeric_limits<float>::infinity()), json(100.0));
  EXPECT_EQ(percent_json(-std::numeric_limits<float>::infinity()), json(0.0));
  EXPECT_TRUE(percent_json(std::numeric_limits<float>::quiet_NaN()).is_null());
  // The single-precision value, widened.
  EXPECT_EQ(percent_json(33.3f).get<double>(), static_cast<double>(33.3f));
}

// Returns the string "no patch" when build_event_patch gives nothing, so a missing patch shows up
// as a failed comparison instead of an empty optional being dereferenced.
json patch_of(const GuiEvent& event, PatchState& state, std::string_view language = "en") {
  auto patch = build_event_patch(event, language, state);
  return patch ? *patch : json("no patch");
}

// The keys a job's end sets in one patch: an empty active list, empty labels, the given status,
// journal text and progress values, and updateRunning false.
json reset_keys(const std::string& status, const std::string& log, double file, double total) {
  return {{"activeFiles", json::array()}, {"downloadedLabel", ""}, {"fileLabel", ""},
          {"fileProgress", file},         {"logText", log},        {"speedLabel", ""},
          {"statusText", status},         {"totalProgress", total}, {"updateRunning", false}};
}

// Each case gets a fresh PatchState, so no case sees another's modal or file state.
TEST(BuildEventPatch, EveryVariantThatShowsSomething) {
  // The changelog field is only white space, so the expected message has no changelog line.
  const UpdaterVersionInfo offer{"2.0.0", "https://u/l.exe", "ab", "  ", "https://u"};
  const struct {
    GuiEvent event;
    json patch;
  } cases[] = {
      {GuiEvent::StatusText{"__qxi18n:launcherClientUpToDate"}, {{"statusText", "Client is already up to date"}}},
      {GuiEvent::StatusText{"Проверка https://h/x готово"}, {{"statusText", "Проверка " + kEllipsis + " готово"}}},
      {GuiEvent::Progress{-5, 250}, {{"fileProgress", 0.0}, {"totalProgress", 100.0}}},
      {GuiEvent::Progress{std::numeric_limits<float>::quiet_NaN(), 50}, {{"fileProgress", nullptr}, {"totalProgress", 50.0}}},
      {GuiEvent::LogLine{"fetch http://a/b ok"}, {{"logText", "fetch " + kEllipsis + " ok"}}},
      {GuiEvent::FileStarted{"data/a.pak", "https://mirror"}, {{"logText", "Downloading from https://mirror: data/a.pak"}}},
      {GuiEvent::FilesCount{3, 10}, {{"filesCount", "Files: 3 / 10"}}},
      {GuiEvent::UpdateRunning{true}, {{"updateRunning", true}}},
      {GuiEvent::SourceReady{12, "  Server EU "}, {{"statusText", "Update source ready \xC2\xB7 Server EU"}}},
      {GuiEvent::SourceReady{0, "  "}, {{"statusText", "Update source ready"}}},
      {GuiEvent::HeroServers{json{{"servers", json::array({1, 2})}}}, {{"homeHeroServers", {{"servers", {1, 2}}}}}},
      {GuiEvent::HeroServersFailed{"HTTP 503 Service Unavailable"},
       {{"homeHeroServers", {{"fetchError", true}, {"message", tr("en", "launcherHeroServersUnavailable")}}}}},
      {GuiEvent::ShowModal{"T", "M", std::nullopt},
       {{"modal", {{"hint", ""}, {"message", "M"}, {"primary", "OK"}, {"secondary", nullptr}, {"title", "T"}, {"visible", true}}}}},
      {GuiEvent::MirrorUrls{"https://a", ""}, {{"mirrorActiveUrl", "https://a"}, {"mirrorPreferredUrl", ""}}},
      {GuiEvent::SelfUpdateOffer{offer},
       {{"modal",
         {{"hint", tr("en", "launcherSelfUpdateHint")},
          {"message", "A new version 2.0.0 is available."},
          {"primary", tr("en", "updateLauncherButton")},
          {"secondary", tr("en", "launcherLater")},
          {"title", tr("en", "launcherSelfUpdateTitle")},
          {"visible", true}}}}},
      {GuiEvent::PatchComplete{}, reset_keys("Client updated successfully", "Client updated successfully", 100, 100)},
      {GuiEvent::UpdateCancelled{}, reset_keys("Operation cancelled by user.", "Operation cancelled by user.", 0, 0)},
      {GuiEvent::UpdateFailed{"  disk full at https://h/x \n"},
       reset_keys("Error: disk full at " + kEllipsis, "disk full at " + kEllipsis, 0, 0)},
      {GuiEvent::UpdateFailed{"   "}, reset_keys("Unknown error", "", 0, 0)},
  };
  // The final events write log lines, and the capture collects them while the cases run.
  testing::LogCapture capture;
  for (const auto& c : cases) {
    PatchState state;
    // tag() tells which variant failed.
    EXPECT_EQ(patch_of(c.event, state), c.patch) << "tag " << c.event.tag();
  }
}

// The speed label runs through "/s", and the downloaded label is what follows after the spaces.
// Text without "/s" becomes the speed label untrimmed, and blank text gives two empty labels.
TEST(BuildEventPatch, LabelsSplitTheTransferTextAtItsSpeed) {
  const struct {
    std::string transfer;
    std::string speed;
    std::string downloaded;
  } cases[] = {
      {"1.50 MB/s  3.00 MB / 10.00 MB", "1.50 MB/s", "3.00 MB / 10.00 MB"},
      {"  ", "", ""},
      {"", "", ""},
      {" no speed here ", " no speed here ", ""},
      {"0 B/s", "0 B/s", ""},
  };
  for (const auto& c : cases) {
    PatchState state;
    EXPECT_EQ(patch_of(GuiEvent::FileLabels{"file.pak", c.transfer, ""}, state),
              (json{{"downloadedLabel", c.downloaded}, {"fileLabel", "file.pak"}, {"speedLabel", c.speed}}))
        << c.transfer;
  }
}

TEST(BuildEventPatch, OfferAndMessagesWithChangelog) {
  PatchState state;
  // The changelog is appended after a newline exactly as given, keeping its leading spaces and
  // trailing newline.
  const UpdaterVersionInfo offer{"2.1", "", "", "  fixes\n", ""};
  const json patch = patch_of(GuiEvent::SelfUpdateOffer{offer}, state);
  EXPECT_EQ(patch["modal"]["message"], "A new version 2.1 is available.\n  fixes\n");
  // Showing the offer also records it in the modal state, where a job's end and later dialogs
  // consult it.
  EXPECT_TRUE(state.modal.offer_shown);
  EXPECT_EQ(state.modal.stored_offer, offer);
}

// Walk: the offer is shown, and a job's end leaves it open and stored. A ShowModal then waits
// behind it. Answering shows that dialog, after which the offer is no longer the open one but is
// still stored. The next job's end then drops the stored offer.
TEST(BuildEventPatch, TheOfferLivesWhileItsDialogIsOpen) {
  testing::LogCapture capture;
  const UpdaterVersionInfo offer{"2.1", "", "", "", ""};
  const GuiEvent resets[] = {GuiEvent::PatchComplete{}, GuiEvent::UpdateCancelled{}, GuiEvent::UpdateFailed{"x"}};
  for (const auto& reset : resets) {
    // A fresh state for each kind of job end.
    PatchState state;
    (void)build_event_patch(GuiEvent::SelfUpdateOffer{offer}, "en", state);
    (void)build_event_patch(reset, "en", state);
    EXPECT_TRUE(state.modal.offer_shown) << reset.tag();  // still the open dialog
    EXPECT_TRUE(state.modal.stored_offer.has_value()) << reset.tag();

    // A dialog that comes meanwhile waits behind the offer.
    (void)build_event_patch(GuiEvent::ShowModal{"t", "m", "h"}, "en", state);
    EXPECT_TRUE(state.modal.offer_shown);
    // answer_dialog returns the modal of the next waiting dialog, here the ShowModal.
    EXPECT_TRUE(answer_dialog(state.modal).has_value()) << "then shown";
    EXPECT_FALSE(state.modal.offer_shown);
    EXPECT_TRUE(state.modal.stored_offer.has_value());
    (void)build_event_patch(reset, "en", state);
    // With the offer's dialog closed, a job's end now discards the stored offer.
    EXPECT_FALSE(state.modal.stored_offer.has_value()) << reset.tag();
  }
  // Behind the open offer the mirror dialog waits and the offer stays; shown
  // at once, it takes the place of an offer put off earlier.
  PatchState state;
  (void)build_event_patch(GuiEvent::SelfUpdateOffer{offer}, "en", state);
  (void)build_event_patch(GuiEvent::MirrorFailed{"x", {}}, "en", state);
  // A mirror failure during the open offer queues its dialog and leaves the offer open and stored.
  EXPECT_TRUE(state.modal.offer_shown);
  EXPECT_EQ(state.modal.stored_offer, offer);
  // The first answer shows the mirror dialog; the second finds nothing waiting.
  EXPECT_TRUE(answer_dialog(state.modal).has_value());
  EXPECT_FALSE(answer_dialog(state.modal).has_value());
  (void)build_event_patch(GuiEvent::SelfUpdateOffer{offer}, "en", state);
  (void)answer_dialog(state.modal);
  (void)build_event_patch(GuiEvent::MirrorFailed{"x", {}}, "en", state);
  // Here the offer was answered first, so the mirror failure meets no open dialog and both offer
  // fields end cleared.
  EXPECT_FALSE(state.modal.offer_shown);
  EXPECT_FALSE(state.modal.stored_offer.has_value());
}

// The dialogs in the order they came, one at a time: each is shown when the
// one before it is answered, none twice, the offer's button armed only
// while the offer is the open one.
TEST(BuildEventPatch, ADialogNeverReplacesAnother) {
  testing::LogCapture capture;
  const UpdaterVersionInfo offer{"2.1", "", "", "", ""};
  const GuiEvent link_failure = GuiEvent::ShowModal{"Link", "could not open", "hint"};
  const GuiEvent mirror_failure = GuiEvent::MirrorFailed{"manifest 404", {{"EU", "https://eu"}}};
  // The modal an event shows on its own in a fresh state, to compare with what answer_dialog
  // returns later.
  const auto modal_of = [](const GuiEvent& event) {
    PatchState alone;
    return patch_of(event, alone)["modal"];
  };

  PatchState state;
  const json first = patch_of(GuiEvent::SelfUpdateOffer{offer}, state);
  EXPECT_EQ(first["modal"]["title"], tr("en", "launcherSelfUpdateTitle"));
  // While the offer is open, a ShowModal gives no patch at all. Sent twice, it comes back from
  // answer_dialog only once below.
  EXPECT_FALSE(build_event_patch(link_failure, "en", state).has_value()) << "the offer stays on the page";
  EXPECT_FALSE(build_event_patch(link_failure, "en", state).has_value());
  // A mirror failure still sends its reset keys at once; only its dialog waits.
  const json reset = patch_of(mirror_failure, state);
  EXPECT_FALSE(reset.contains("modal")) << reset;
  EXPECT_EQ(reset["updateRunning"], false) << "the job's end reaches the page at once";
  EXPECT_TRUE(state.modal.offer_shown);
  EXPECT_EQ(state.modal.stored_offer, offer);

  // Answers return the waiting dialogs oldest first, each equal to what its event shows alone.
  EXPECT_EQ(answer_dialog(state.modal), std::optional<json>(modal_of(link_failure)));
  EXPECT_FALSE(state.modal.offer_shown);
  EXPECT_EQ(answer_dialog(state.modal), std::optional<json>(modal_of(mirror_failure)));
  EXPECT_EQ(answer_dialog(state.modal), std::nullopt) << "the same dialog is not shown twice";
  EXPECT_FALSE(state.modal.open.has_value());

  // An offer that comes while another dialog is open waits for its turn.
  EXPECT_TRUE(build_event_patch(link_failure, "en", state).has_value());
  // With the link dialog open, the offer gives no patch. Answering that dialog later shows the
  // offer with the same modal as the first time.
  EXPECT_FALSE(build_event_patch(GuiEvent::SelfUpdateOffer{offer}, "en", state).has_value());
  EXPECT_FALSE(state.modal.offer_shown);
  EXPECT_EQ(answer_dialog(state.modal), std::optional<json>(first["modal"]));
  EXPECT_TRUE(state.modal.offer_shown);
  EXPECT_EQ(state.modal.stored_offer, offer);
}

TEST(BuildEventPatch, MirrorFailureIsOnePatchWithTheResetAndTheDialog) {
  testing::LogCapture capture;
  // Starting a file puts an entry in the active list, which the mirror failure's reset must clear.
  PatchState state;
  (void)build_event_patch(GuiEvent::FileStarted{"a", "s"}, "en", state);
  // The page copy of the error is trimmed and redacted. The status prefixes it with "Error: ", and
  // the modal joins the intro and the text with a blank line, keeping the mirror choices in order.
  const json patch = patch_of(GuiEvent::MirrorFailed{" manifest 404 at https://h/game/manifest.json ",
                                                     {{"EU", "https://eu"}, {"RU", "https://ru"}}},
                              state);
  const std::string shown = "manifest 404 at " + kEllipsis;
  json expected = reset_keys("Error: " + shown, shown, 0, 0);
  expected["modal"] = {{"autoMirrorLabel", tr("en", "launcherMirrorAutoPick")},
                       {"hint", ""},
                       {"message", tr("en", "launcherMirrorErrorIntro") + "\n\n" + shown},
                       {"mirrorChoices", {{{"name", "EU"}, {"url", "https://eu"}}, {{"name", "RU"}, {"url", "https://ru"}}}},
                       {"primary", "OK"},
                       {"secondary", nullptr},
                       {"title", tr("en", "launcherMirrorErrorTitle")},
                       {"visible", true}};
  EXPECT_EQ(patch, expected);
  // The reset leaves the map empty and dirty false, since the empty list already went out in the
  // patch.
  EXPECT_TRUE(state.active_files.empty());
  EXPECT_FALSE(state.dirty);
  // The error log keeps the raw text, with its leading space and the address intact; only the page
  // copy is redacted.
  EXPECT_NE(capture.err().find("[ERROR] Ошибка обновления (предложение сменить VPS):  manifest 404 at https://h/"),
            std::string::npos)
      << capture.err();
}

// A failure is logged to stderr with its raw text; completion and cancellation are logged to
// stdout.
TEST(BuildEventPatch, LogLinesOfTheFinalEvents) {
  testing::LogCapture capture;
  PatchState state;
  (void)build_event_patch(GuiEvent::UpdateFailed{"no https://h"}, "en", state);
  (void)build_event_patch(GuiEvent::PatchComplete{}, "en", state);
  (void)build_event_patch(GuiEvent::UpdateCancelled{}, "en", state);
  EXPECT_NE(capture.err().find("[ERROR] Ошибка обновления: no https://h\n"), std::string::npos) << capture.err();
  EXPECT_NE(capture.out().find("[INFO] Обновление завершено успешно\n"), std::string::npos);
  EXPECT_NE(capture.out().find("[INFO] Обновление отменено пользователем\n"), std::string::npos);
}

// File progress gives no patch; it only updates the entry and sets dirty. Percent is clamped: 120
// becomes 100 and -1 becomes 0.
TEST(ActiveFiles, ProgressOnlyMarksTheMapWhichGoesOutSortedByPath) {
  PatchState state;
  EXPECT_FALSE(build_event_patch(GuiEvent::FileProgress{"b", "1 / 2", "5/s", 50}, "en", state));
  EXPECT_FALSE(build_event_patch(GuiEvent::FileProgress{"a", "", "", 120}, "en", state));
  EXPECT_FALSE(build_event_patch(GuiEvent::FileProgress{"c", "", "", -1}, "en", state));
  // A later start keeps the entry as it is.
  (void)build_event_patch(GuiEvent::FileStarted{"b", "src"}, "en", state);
  // Upper-case and non-ASCII paths in byte order.
  (void)build_event_patch(GuiEvent::FileStarted{"B", "src"}, "en", state);
  (void)build_event_patch(GuiEvent::FileStarted{"\xC3\xA9", "src"}, "en", state);
  ASSERT_TRUE(state.dirty);
  // The list comes out sorted by byte order and dirty is cleared: "B" (0x42) sorts before the
  // lower-case paths, and "\xC3\xA9" sorts last.
  const json patch = take_active_files_patch(state);
  EXPECT_FALSE(state.dirty);
  const json entry_b = {{"downloaded_text", "1 / 2"}, {"path", "b"}, {"percent", 50.0}, {"size_text", ""}, {"speed_text", "5/s"}};
  const auto paths = [&] {
    std::vector<std::string> out;
    for (const auto& e : patch["activeFiles"]) out.push_back(e["path"]);
    return out;
  }();
  EXPECT_EQ(paths, (std::vector<std::string>{"B", "a", "b", "c", "\xC3\xA9"}));
  // Entry b keeps the texts from its progress report, and size_text stays empty.
  EXPECT_EQ(patch["activeFiles"][2], entry_b);
  EXPECT_EQ(patch["activeFiles"][1]["percent"], 100.0);
  EXPECT_EQ(patch["activeFiles"][3]["percent"], 0.0);

  // A finish of a file not in the map still marks it.
  EXPECT_FALSE(build_event_patch(GuiEvent::FileFinished{"zzz"}, "en", state));
  // Dirty is set even though nothing was removed.
  EXPECT_TRUE(state.dirty);
  EXPECT_FALSE(build_event_patch(GuiEvent::FileFinished{"a"}, "en", state));
  // A finished file leaves the map.
  EXPECT_EQ(state.active_files.count("a"), 0u);
}

}  // namespace
}  // namespace launcher
