// A player's quick hands in the real window (tests/gui/quick_hands_run): the
// launcher built with the demo source's bundle under Xvfb, driven with
// xdotool as a player drives it.
//
//   a double click (two clicks 80 ms apart, and 250 ms) on "Update game"
//   runs the update to its end, checked on disk with launcher-publish verify
//   --installed, whenever the page has had its two clicks within its guard
//   (the click probe after its page tells how far apart); one on "Play"
//   starts the stand-in client once, and a press some seconds later starts
//   none but says so on the status line, until the guard's time is up, when
//   the status line shows again what it showed before that press;
//   the launcher's update offer of a build the source has left behind keeps
//   the keyboard: Tab, Tab, Enter answers "Later" and opens no link, so does
//   Shift+Tab four times round and Enter, Escape puts the offer off as
//   "Later" does; the running build stays in place; every control that Tab
//   and Shift+Tab reach, round both ways, shows its focus ring (the focus
//   probe after that build's page tells where the focus is); the tooltip of
//   the update slot under a resting pointer names the button now there.
#include <sys/types.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/focus_report.h"
#include "support/launcher_run.h"
#include "support/screen.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "support/x11_window.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::LauncherRun;
using testing::PageButton;
using testing::read_file;
using testing::wait_until;
using testing::WindowPoint;

constexpr auto kHang = testing::kHangLimit;
constexpr const char* kTitle = "Dovrik Demo";
// Animations and the next tick's patches.
constexpr auto kSettle = std::chrono::milliseconds(1200);
// The page's guard: a click within this time of the one before it, where the
// page changed under the pointer, is the same intent. Two clicks that the
// page had closer than this by the margin were one double click for it.
constexpr double kGuardMs = 500;
constexpr double kGuardMarginMs = 10;
// Double clicks made until the page has had one within its guard: only a
// machine that stalls for half a second at every try reaches it.
constexpr int kDoubleClickTries = 5;
// A tooltip shows half a second after the pointer came to rest; reading it
// takes a moment more.
constexpr auto kTooltip = std::chrono::seconds(20);
// The host's guard: Play starts no client this soon after the last start.
constexpr auto kHostGuard = std::chrono::seconds(10);

void pause_for(std::chrono::milliseconds time) { std::this_thread::sleep_for(time); }

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// The letters of `text`, in lower case: what OCR makes of a line, without
// the blanks and stops it may misplace.
std::string letters_of(const std::string& text) {
  std::string letters;
  for (const char c : text) {
    if (std::isalpha(static_cast<unsigned char>(c))) letters.push_back(static_cast<char>(std::tolower(c)));
  }
  return letters;
}

// Two clicks `delay` apart on the same spot: a player's double click.
bool double_click_in_window(unsigned long window, WindowPoint at, std::chrono::milliseconds delay) {
  const std::string command = "xdotool mousemove --window " + std::to_string(window) + " " + std::to_string(at.x) +
                              " " + std::to_string(at.y) + " click --repeat 2 --delay " +
                              std::to_string(delay.count()) + " 1";
  return std::system(command.c_str()) == 0;
}

// The times on the page's clock (milliseconds) of the clicks the page has
// had so far, in their order, as the click probe after the page
// (tests/gui/click_probe.html) hands them to the host's feed_seen.json.
std::vector<double> page_clicks(const fs::path& home) {
  std::ifstream in(home / ".config/DovrikLauncher/feed_seen.json");
  const json state = json::parse(in, nullptr, false);
  std::vector<std::pair<int, double>> clicks;
  if (state.is_object() && state.contains("news") && state["news"].is_object()) {
    for (const auto& [key, value] : state["news"].items()) {
      const json entry = json::parse(key, nullptr, false);
      if (entry.is_array() && entry.size() == 4 && entry[0] == "click" && entry[1].is_number_integer() &&
          entry[2].is_number()) {
        clicks.emplace_back(entry[1].get<int>(), entry[2].get<double>());
      }
    }
  }
  std::sort(clicks.begin(), clicks.end());
  std::vector<double> times;
  for (const auto& click : clicks) times.push_back(click.second);
  return times;
}

// Keys typed into the window, one after another.
bool type_keys(unsigned long window, const std::string& keys) {
  const std::string command = "xdotool windowfocus --sync " + std::to_string(window) + " key --delay 150 " + keys;
  return std::system(command.c_str()) == 0;
}

class QuickHands : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* demo = std::getenv("DEMO_DIR");
    ASSERT_NE(demo, nullptr) << "run through tests/gui/quick_hands_run";
    source_ = demo;
    ASSERT_TRUE(x_.connected());
    fs::create_directories(root_.path() / "work");
    fs::copy_file(source_ / "run/config.toml", root_.path() / "work/config.toml");
  }

  // Starts `binary` and waits until its window shows and the update source
  // is chosen.
  unsigned long start(const fs::path& binary) {
    run_.reset();
    run_ = std::make_unique<LauncherRun>(LauncherRun::Options{.binary = binary, .root = root_.path(), .args = {}, .env = {}});
    EXPECT_TRUE(run_->started());
    const auto window = x_.wait_for_window(kTitle, kHang);
    EXPECT_TRUE(window) << run_->out() << run_->err();
    if (!window) return 0;
    EXPECT_TRUE(wait_until([&] { return x_.is_viewable(*window); })) << run_->out();
    EXPECT_TRUE(run_->wait_for_output("[INFO] Выбран сервер: ", kHang)) << run_->out();
    rect_ = x_.rect(*window);
    return *window;
  }

  void close(unsigned long window) {
    x_.request_close(window);
    EXPECT_EQ(run_->wait_for_exit(kHang), 0) << run_->out() << run_->err();
  }

  // Starts a copy of the build the source has left behind (were its offer
  // accepted, the update would replace the file it runs from) and waits for
  // the offer.
  unsigned long start_behind() {
    const fs::path binary = root_.path() / "work/launcher";
    fs::copy_file(QUICK_HANDS_BEHIND_BINARY, binary, fs::copy_options::overwrite_existing);
    const unsigned long window = start(binary);
    if (window != 0) {
      EXPECT_TRUE(run_->wait_for_output("Предлагаю обновление до версии ", kHang)) << run_->out();
    }
    return window;
  }

  // Puts the offer off with Escape, then Tab until the focus is on "Update
  // game": the reports of each key, empty when it never got there.
  std::vector<testing::FocusSeen> tab_to_update_slot(unsigned long window, testing::FocusReports& reports) {
    std::vector<testing::FocusSeen> seen;
    if (!reports.next([](const json& page) { return page["dialog"] == "app-modal"; }) ||
        !type_keys(window, "Escape")) {
      ADD_FAILURE() << "no offer on the page";
      return {};
    }
    // Read once the key is up: each Tab after it is then read by its own report.
    if (!reports.next([](const json& page) { return page["dialog"] == "" && page["event"] == "keyup"; })) {
      ADD_FAILURE() << "the offer stayed";
      return {};
    }
    for (int i = 0; i < 40 && (seen.empty() || seen.back().page["focus"] != "#update-game-btn"); ++i) {
      auto stop = type_keys(window, "Tab") ? reports.next([](const json& page) { return page["event"] == "keyup"; })
                                           : std::nullopt;
      if (!stop) break;
      seen.push_back(std::move(*stop));
    }
    if (seen.empty() || seen.back().page["focus"] != "#update-game-btn") {
      ADD_FAILURE() << "Tab did not reach \"Update game\"";
      return {};
    }
    return seen;
  }

  fs::path source_;
  testing::TempDir root_;
  testing::XServer x_;
  testing::XRect rect_;
  std::unique_ptr<LauncherRun> run_;
};

TEST_F(QuickHands, ADoubleClickRunsTheUpdateToItsEndAndStartsTheClientOnce) {
  const fs::path game = source_ / "game";
  const unsigned long window = start(QUICK_HANDS_BINARY);
  ASSERT_NE(window, 0u);
  pause_for(kSettle);
  testing::keep_screenshot("quick-1-started");
  const char* publish = std::getenv("DEMO_PUBLISH");
  ASSERT_NE(publish, nullptr);
  const std::string key = read_file(source_ / "keys/demo.pub");
  const std::string verify = "'" + std::string(publish) + "' verify '" + (source_ / "updates").string() +
                             "' --public-key " + key.substr(0, key.find_first_of(" \n")) + " --installed '" +
                             game.string() + "'";

  // Cancel takes the place of "Update game" as soon as the update runs: the
  // second click must not reach it, whether it comes 80 ms after the first
  // or late enough to meet Cancel for sure (still within the double-click
  // time). A busy machine may hand the page the two clicks further apart
  // than xdotool made them: past the page's guard they are two clicks, the
  // second free to meet Cancel, and such a try is made again; so is one
  // whose second press and release the page had on two controls (no click).
  const std::string ended = "Обновление завершено успешно";
  const std::string cancelled = "Обновление отменено пользователем";
  for (const auto delay : {std::chrono::milliseconds(80), std::chrono::milliseconds(250)}) {
    SCOPED_TRACE(delay.count());
    bool judged = false;
    for (int attempt = 1; attempt <= kDoubleClickTries && !judged; ++attempt) {
      SCOPED_TRACE(attempt);
      fs::remove_all(game);
      const std::size_t ends = count_of(run_->out(), ended);
      const std::size_t cancels = count_of(run_->out(), cancelled);
      const auto update = testing::wait_for_page_button(PageButton::UpdateGame, rect_);
      ASSERT_TRUE(update) << "no Update game button";
      const std::size_t before = page_clicks(run_->home()).size();
      ASSERT_TRUE(double_click_in_window(window, *update, delay));
      ASSERT_TRUE(wait_until([&] {
        const std::string out = run_->out();
        return count_of(out, ended) > ends || count_of(out, cancelled) > cancels || !run_->err().empty();
      }))
          << run_->out() << run_->err();
      // The probe reports a click as soon as the page's handlers have had it,
      // long before the update it starts or stops has ended.
      std::vector<double> clicks;
      wait_until([&] { return (clicks = page_clicks(run_->home())).size() >= before + 2; }, kSettle);
      ASSERT_GE(clicks.size(), before + 1) << "the page had no click";
      std::cout << "a double click " << delay.count() << " ms apart by xdotool: ";
      if (clicks.size() < before + 2) {
        std::cout << "the page had one click: once more\n";
      } else if (const double gap = clicks[before + 1] - clicks[before]; gap >= kGuardMs - kGuardMarginMs) {
        std::cout << "the page had its clicks " << gap << " ms apart, past its guard: once more\n";
      } else {
        std::cout << "the page had its clicks " << gap << " ms apart\n";
        judged = true;
        EXPECT_EQ(count_of(run_->out(), cancelled), cancels) << "the page had the clicks " << gap << " ms apart\n"
                                                             << run_->out();
        ASSERT_GT(count_of(run_->out(), ended), ends) << run_->out() << run_->err();
        EXPECT_EQ(std::system(verify.c_str()), 0) << verify;
      }
      pause_for(kSettle);
    }
    ASSERT_TRUE(judged) << "in " << kDoubleClickTries
                        << " double clicks the page never had two clicks within its guard";
  }
  testing::keep_screenshot("quick-2-installed");

  // The check before the client starts ends long before the second click:
  // that click must start no second client.
  const auto play = testing::wait_for_page_button_box(PageButton::Play, rect_);
  ASSERT_TRUE(play) << "no Play button in quick-2-installed.png";
  const WindowPoint play_at{play->x + play->width / 2, play->y + play->height / 2};
  const auto pressed = std::chrono::steady_clock::now();
  ASSERT_TRUE(double_click_in_window(window, play_at, std::chrono::milliseconds(80)));
  ASSERT_TRUE(run_->wait_for_output("Клиент запущен, pid=", kHang)) << run_->out() << run_->err();
  const auto started = std::chrono::steady_clock::now();

  // One more press moments after the start (the player whose game closed
  // at once), past the page's own guard against a double click, starts
  // nothing either, and the status line, where the player looks, says why:
  // read off the screen, left of Play. The text stays there, however long
  // reading it takes. Three seconds after the double click, as a player
  // would press again: far past the page's half second however late a busy
  // machine hands the page its clicks, and far short of the host's ten.
  std::this_thread::sleep_until(pressed + std::chrono::seconds(3));
  const std::string refused = "Повторный запуск клиента пропущен: прошлый запуск ";
  const std::size_t left_out = count_of(run_->out(), refused);
  const auto clicked = std::chrono::steady_clock::now();
  ASSERT_TRUE(testing::click_in_window(window, play_at));
  ASSERT_TRUE(wait_until([&] { return count_of(run_->out(), refused) > left_out; })) << run_->out();
  // The guard ends what was left of it after the controller had the press,
  // which came after the click: no sooner than that after the click. The
  // log says how long ago the start was then, in whole milliseconds.
  const std::string out = run_->out();
  const long since_start_ms = std::stol(out.substr(out.rfind(refused) + refused.size()));
  const auto guard_ends_after = clicked + kHostGuard - std::chrono::milliseconds(since_start_ms + 1);
  const testing::XRect status_area{0, play->y - 8, play->x, play->height + 16};
  std::string shown;
  const auto status_letters = [&] {
    const auto text = testing::read_text_in_window(rect_, status_area);
    shown = text ? *text : "";
    return letters_of(shown);
  };
  const auto shows = [](const std::string& letters, const std::string& part) {
    return letters.find(part) != std::string::npos;
  };
  const std::string notice = "gamestartedmomentsagoplayagaininafewseconds";
  // What the status line showed before the refused press: the end of the
  // check that started the client.
  const std::string before = "clientupdatedsuccessfully";
  EXPECT_TRUE(wait_until([&] { return shows(status_letters(), notice); })) << "the status line reads: " << shown;
  testing::keep_screenshot("quick-3-play");
  // Time enough for a second job and a second start.
  pause_for(std::chrono::seconds(3));
  EXPECT_EQ(count_of(run_->out(), "Клиент запущен, pid="), 1u) << run_->out();
  EXPECT_EQ(count_of(run_->out(), "[INFO] Запуск игры: "), 1u) << run_->out();

  // The notice stands as long as the guard: a screenshot taken before the
  // guard's end still shows it. A machine too busy to read the line by then
  // cannot tell.
  const std::string early = status_letters();
  if (std::chrono::steady_clock::now() < guard_ends_after) {
    EXPECT_TRUE(shows(early, notice)) << "the notice gave way before the guard's end: " << shown;
  } else {
    std::cout << "the status line was read too late to see the notice before the guard's end\n";
  }
  // Once the guard's time is up the notice gives way, without another
  // command, to what the status line showed before the refused press.
  EXPECT_TRUE(wait_until(
      [&] {
        const std::string letters = status_letters();
        return !shows(letters, notice) && shows(letters, before);
      },
      std::chrono::seconds(60)))
      << "the status line reads: " << shown;
  testing::keep_screenshot("quick-3-play-guard-passed");

  // Once the guard's ten seconds since the start are up, Play starts the
  // client again.
  std::this_thread::sleep_until(started + kHostGuard + std::chrono::seconds(1));
  ASSERT_TRUE(testing::click_in_window(window, play_at));
  EXPECT_TRUE(wait_until([&] { return count_of(run_->out(), "Клиент запущен, pid=") == 2; })) << run_->out();
  close(window);
}

TEST_F(QuickHands, TheKeyboardStaysInTheLaunchersUpdateOffer) {
  // A build the source has left behind, run from a copy: were the offer
  // accepted, its update would replace the file it runs from.
  const fs::path binary = root_.path() / "work/launcher";
  fs::copy_file(QUICK_HANDS_BEHIND_BINARY, binary);
  const std::string build = read_file(binary);
  // Every link the launcher would open goes to a recorder.
  const fs::path home = root_.path() / "home";
  const fs::path opened = root_.path() / "opened.txt";
  const fs::path recorder = root_.path() / "record-link.sh";
  std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << opened.string() << "'\n";
  fs::permissions(recorder, fs::perms::owner_all);
  fs::create_directories(home / ".local/share/applications");
  fs::create_directories(home / ".config");
  std::ofstream(home / ".local/share/applications/link-recorder.desktop")
      << "[Desktop Entry]\nType=Application\nName=Links\nNoDisplay=true\nExec=" << recorder.string()
      << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
  std::ofstream(home / ".config/mimeapps.list") << "[Default Applications]\nx-scheme-handler/http=link-recorder.desktop\n"
                                                   "x-scheme-handler/https=link-recorder.desktop\n";

  const struct {
    const char* keys;
    const char* shot;
  } answers[] = {
      // The focus opens on "Update launcher"; two Tabs go round to "Later",
      // never out to the links behind the dialog.
      {"Tab Tab Return", "quick-4-offer-tab-tab-enter"},
      {"Escape", "quick-5-offer-escape"},
      // Shift+Tab goes back to "Later", the close button and round to
      // "Update launcher", then "Later" again.
      {"shift+Tab shift+Tab shift+Tab shift+Tab Return", "quick-6-offer-shift-tab-round-enter"},
  };
  for (const auto& answer : answers) {
    SCOPED_TRACE(answer.keys);
    const unsigned long window = start(binary);
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(run_->wait_for_output("Предлагаю обновление до версии ", kHang)) << run_->out();
    pause_for(kSettle);
    testing::keep_screenshot(std::string(answer.shot) + "-before");
    ASSERT_TRUE(testing::wait_for_page_button(PageButton::DialogPrimary, rect_)) << "no offer on the page";
    ASSERT_TRUE(type_keys(window, answer.keys));
    EXPECT_TRUE(wait_until([&] { return !testing::find_page_button(PageButton::DialogPrimary, rect_); },
                           std::chrono::seconds(20)))
        << "the offer stayed";
    // No other dialog (a link that could not be opened) comes instead.
    pause_for(std::chrono::seconds(2));
    testing::keep_screenshot(answer.shot);
    EXPECT_FALSE(testing::find_page_button(PageButton::DialogPrimary, rect_)) << "a dialog came after the offer";
    EXPECT_FALSE(fs::exists(opened)) << read_file(opened);
    EXPECT_FALSE(run_->wait_for_exit(std::chrono::milliseconds(0))) << "the launcher ended\n" << run_->out();
    EXPECT_TRUE(read_file(binary) == build) << "the running build was replaced";
    close(window);
  }
}

// Round the launcher's update offer both ways every control the keyboard
// reaches shows its focus ring: Tab from "Update launcher" (the last) round
// to the close button (the first), "Later" and back, Shift+Tab from there
// the other way round, from the close button to "Update launcher". Escape
// then puts the offer off.
TEST_F(QuickHands, EveryControlOfTheUpdateOfferShowsItsRingRoundBothWays) {
  const unsigned long window = start_behind();
  ASSERT_NE(window, 0u);
  testing::FocusReports reports(run_->home() / ".config/DovrikLauncher/feed_seen.json", rect_);
  auto opened = reports.next(
      [](const json& page) { return page["dialog"] == "app-modal" && page["focus"] == "#app-modal-primary"; });
  ASSERT_TRUE(opened) << "no offer on the page";
  const std::pair<const char*, const char*> steps[] = {
      {"Tab", "#app-modal-close"},           {"Tab", "#app-modal-secondary"},       {"Tab", "#app-modal-primary"},
      {"shift+Tab", "#app-modal-secondary"}, {"shift+Tab", "#app-modal-close"}, {"shift+Tab", "#app-modal-primary"},
  };
  std::vector<testing::FocusSeen> seen{std::move(*opened)};
  for (const auto& [key, focus] : steps) {
    ASSERT_TRUE(type_keys(window, key));
    auto now = reports.next([&](const json& page) { return page["event"] == "keyup" && page["focus"] == focus; });
    ASSERT_TRUE(now) << key << " did not reach " << focus;
    seen.push_back(std::move(*now));
  }
  testing::keep_screenshot("quick-7-offer-rings");
  for (std::size_t i = 1; i < seen.size(); ++i) {
    const auto& [key, focus] = steps[i - 1];
    const double shown = reports.ring(seen[i], testing::farthest_from(seen, seen[i]));
    std::cout << key << " to " << focus << ": " << shown << "\n";
    EXPECT_GE(shown, testing::kRingShown) << key << " to " << focus << " shows no ring";
  }
  ASSERT_TRUE(type_keys(window, "Escape"));
  EXPECT_TRUE(wait_until([&] { return !testing::find_page_button(PageButton::DialogPrimary, rect_); },
                         std::chrono::seconds(20)))
      << "the offer stayed";
  close(window);
}

// The keyboard where "Update game" gives its place to Cancel and takes it
// back: Enter on it runs the update (the offer put off with Escape first),
// the focus goes with the slot and is back on "Update game" once the update
// has ended, with its ring, and Tab goes on from there, not from the top of
// the window.
TEST_F(QuickHands, TheFocusStaysWithTheUpdateSlotThroughAnUpdateStartedWithEnter) {
  fs::remove_all(source_ / "game");
  const unsigned long window = start_behind();
  ASSERT_NE(window, 0u);
  testing::FocusReports reports(run_->home() / ".config/DovrikLauncher/feed_seen.json", rect_);
  const std::vector<testing::FocusSeen> seen = tab_to_update_slot(window, reports);
  ASSERT_FALSE(seen.empty());
  const std::string ended = "Обновление завершено успешно";
  ASSERT_TRUE(type_keys(window, "Return"));
  ASSERT_TRUE(wait_until([&] { return count_of(run_->out(), ended) > 0; })) << run_->out();
  // The slot's last change reported: the focus where the update left it.
  pause_for(kSettle);
  auto back = reports.next([](const json& page) { return page["event"] == "focusin" && page["focus"] == "#update-game-btn"; });
  ASSERT_TRUE(back) << "the focus did not come back to \"Update game\"";
  ASSERT_TRUE(type_keys(window, "Tab"));
  auto next = reports.focus_on("#details-panel-toggle");
  ASSERT_TRUE(next) << "Tab after the update did not go on to \"Details\"";
  testing::keep_screenshot("quick-8-update-slot-focus");
  for (const testing::FocusSeen* now : {&*back, &*next}) {
    const double shown = reports.ring(*now, testing::farthest_from(seen, *now));
    std::cout << now->page["focus"] << " after the update: " << shown << "\n";
    EXPECT_GE(shown, testing::kRingShown) << now->page["focus"] << " shows no ring";
  }
  close(window);
}

// The tooltip of the update slot says what the button under the resting
// pointer does now: "Update game" before Enter, "Cancel" once Enter has
// started the update and put Cancel in its place, and "Update game" again
// once the update has ended by itself. The pointer does not move meanwhile,
// nor does a key reach the window when the update ends: nothing but the swap
// can change the tooltip (a window of its own, read off the screen). An
// update that ends before its tooltip has been read is run once more.
TEST_F(QuickHands, TheTooltipOfTheUpdateSlotSaysWhatItsButtonDoesNow) {
  const fs::path game = source_ / "game";
  fs::remove_all(game);
  const unsigned long window = start_behind();
  ASSERT_NE(window, 0u);
  testing::FocusReports reports(run_->home() / ".config/DovrikLauncher/feed_seen.json", rect_);
  ASSERT_FALSE(tab_to_update_slot(window, reports).empty());
  const auto update = testing::wait_for_page_button(PageButton::UpdateGame, rect_);
  ASSERT_TRUE(update) << "no Update game button";
  std::string shown;
  const auto tooltip_reads = [&](const std::string& part) {
    const auto box = x_.popup_rect(window);
    shown = box ? testing::read_text_in_window({}, *box).value_or("") : "(no tooltip)";
    return letters_of(shown).find(part) != std::string::npos;
  };
  const std::string at = std::to_string(update->x) + " " + std::to_string(update->y);
  ASSERT_EQ(std::system(("xdotool mousemove --window " + std::to_string(window) + " " + at).c_str()), 0);
  ASSERT_TRUE(wait_until([&] { return tooltip_reads("updategame"); }, kTooltip)) << "the tooltip reads: " << shown;
  testing::keep_screenshot("quick-9-tooltip-update");

  const std::string ended = "Обновление завершено успешно";
  bool judged = false;
  for (int attempt = 1; attempt <= kDoubleClickTries && !judged; ++attempt) {
    SCOPED_TRACE(attempt);
    fs::remove_all(game);
    const std::size_t ends = count_of(run_->out(), ended);
    const auto running = [&] { return count_of(run_->out(), ended) == ends; };
    ASSERT_TRUE(type_keys(window, "Return"));
    ASSERT_TRUE(wait_until([&] { return !testing::find_page_button(PageButton::UpdateGame, rect_) || !running(); }))
        << "the update did not start";
    judged = wait_until([&] { return tooltip_reads("cancel") && running(); }, kTooltip);
    if (judged) {
      testing::keep_screenshot("quick-9-tooltip-cancel");
      ASSERT_TRUE(wait_until([&] { return !running(); })) << run_->out();
      EXPECT_TRUE(wait_until([&] { return tooltip_reads("updategame"); }, kTooltip)) << "the tooltip reads: " << shown;
      testing::keep_screenshot("quick-9-tooltip-update-again");
    } else {
      std::cout << "the update ended before its tooltip read Cancel (" << shown << "): once more\n";
      ASSERT_TRUE(wait_until([&] { return !running(); })) << run_->out();
      pause_for(kSettle);
    }
  }
  EXPECT_TRUE(judged) << "in " << kDoubleClickTries << " updates the tooltip never read Cancel while one ran";
  close(window);
}

}  // namespace
}  // namespace launcher
