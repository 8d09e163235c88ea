// The tick's share of worker events: order, the 64-event share while the
// queue keeps up, merging of superseded progress when it backs up, and the
// status line a notice gives way to.
#include "gui/event_pump.h"

#include <chrono>
#include <utility>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/log_capture.h"
#include "gui/page_json.h"

namespace launcher {
namespace {

using nlohmann::json;

struct Queue {
  Queue() { std::tie(sender, receiver) = make_gui_event_channel(); }
  GuiEventSender sender;
  GuiEventReceiver receiver;
};

// The journal lines of the patches, as the page adds them: a text line by line.
std::vector<std::string> journal_lines(const json& log_text) {
  std::vector<std::string> lines;
  std::string text = log_text.get<std::string>();
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return lines;
    start = end + 1;
  }
}

std::vector<std::string> log_texts(const std::vector<json>& patches) {
  std::vector<std::string> texts;
  for (const auto& patch : patches) {
    if (!patch.contains("logText")) continue;
    for (auto& line : journal_lines(patch["logText"])) texts.push_back(std::move(line));
  }
  return texts;
}

TEST(EventPump, ABurstReachesThePageInOrderWithoutLoss) {
  Queue queue;
  std::vector<std::string> sent;
  for (int i = 0; i < 1000; ++i) {
    sent.push_back("line " + std::to_string(i));
    queue.sender.send(GuiEvent::LogLine{sent.back()});
  }
  PatchState state;
  std::vector<std::string> received;
  int ticks = 0;
  for (; ticks < 100; ++ticks) {
    const auto patches = take_tick_patches(queue.receiver, "en", state);
    if (patches.empty()) break;
    for (auto& text : log_texts(patches)) received.push_back(std::move(text));
  }
  EXPECT_EQ(received, sent);
  EXPECT_LE(ticks, 2);  // a backed-up queue is taken at once
}

TEST(EventPump, ABacklogsJournalLinesInARowGoOutAsOneText) {
  Queue queue;
  for (int i = 0; i < 70; ++i) queue.sender.send(GuiEvent::LogLine{"a" + std::to_string(i)});
  queue.sender.send(GuiEvent::StatusText{"between"});
  queue.sender.send(GuiEvent::FileStarted{"f", "EU"});
  queue.sender.send(GuiEvent::LogLine{"last"});
  PatchState state;
  const auto patches = take_tick_patches(queue.receiver, "en", state);
  ASSERT_EQ(patches.size(), 4u);  // the lines, the status, two lines, the list
  EXPECT_EQ(journal_lines(patches[0]["logText"]).size(), 70u);
  EXPECT_EQ(patches[1], (json{{"statusText", "between"}}));
  EXPECT_EQ(patches[2], (json{{"logText", "Downloading from EU: f\nlast"}}));

  // A queue that keeps up: one patch per line.
  queue.sender.send(GuiEvent::LogLine{"x"});
  queue.sender.send(GuiEvent::LogLine{"y"});
  EXPECT_EQ(take_tick_patches(queue.receiver, "en", state).size(), 2u);
}

TEST(EventPump, AQueueThatKeepsUpGivesAtMost64EventsPerTick) {
  Queue queue;
  PatchState state;
  for (int i = 0; i < 64; ++i) queue.sender.send(GuiEvent::LogLine{std::to_string(i)});
  EXPECT_EQ(take_tick_patches(queue.receiver, "en", state).size(), 64u);
  EXPECT_TRUE(take_tick_patches(queue.receiver, "en", state).empty());

  // 64 progress reports of one file while nothing else waits: all applied,
  // no merging, one list at the end.
  for (int i = 0; i < 64; ++i) queue.sender.send(GuiEvent::FileProgress{"f", "", "", static_cast<float>(i)});
  auto patches = take_tick_patches(queue.receiver, "en", state);
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0]["activeFiles"][0]["percent"], 63.0);
}

TEST(EventPump, OneListOfActiveDownloadsAfterTheBatchWhenItChanged) {
  Queue queue;
  PatchState state;
  for (const char* path : {"b", "a", "c"}) queue.sender.send(GuiEvent::FileProgress{path, "", "", 1});
  queue.sender.send(GuiEvent::LogLine{"after"});
  const auto patches = take_tick_patches(queue.receiver, "en", state);
  ASSERT_EQ(patches.size(), 2u);
  EXPECT_EQ(patches[0], (json{{"logText", "after"}}));
  ASSERT_EQ(patches[1]["activeFiles"].size(), 3u);
  EXPECT_EQ(patches[1]["activeFiles"][0]["path"], "a");
  EXPECT_EQ(patches[1]["activeFiles"][2]["path"], "c");

  // A reset carries the empty list itself; no list follows it.
  testing::LogCapture capture;
  queue.sender.send(GuiEvent::FileProgress{"d", "", "", 1});
  queue.sender.send(GuiEvent::PatchComplete{});
  const auto after_reset = take_tick_patches(queue.receiver, "en", state);
  ASSERT_EQ(after_reset.size(), 1u);
  EXPECT_EQ(after_reset[0]["activeFiles"], json::array());
}

// A script that starts or ends the update swaps "Update game" and Cancel:
// the runner is told so, and only of that script.
TEST(EventPump, RunsTheTicksPatchesAsOneScriptAndNothingWhenIdle) {
  Queue queue;
  PatchState state;
  std::vector<std::pair<std::string, bool>> scripts;
  const ScriptRunner run = [&](const std::string& script, bool swaps) { scripts.emplace_back(script, swaps); };
  pump_worker_events(queue.receiver, "en", state, run);
  EXPECT_TRUE(scripts.empty());
  queue.sender.send(GuiEvent::UpdateRunning{true});
  queue.sender.send(GuiEvent::StatusText{"s"});
  pump_worker_events(queue.receiver, "en", state, run);
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0].first, patches_script({json{{"updateRunning", true}}, json{{"statusText", "s"}}}));
  EXPECT_TRUE(scripts[0].second);
  queue.sender.send(GuiEvent::StatusText{"t"});
  pump_worker_events(queue.receiver, "en", state, run);
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_FALSE(scripts[1].second);

  // Every sender gone: nothing to take, nothing run.
  queue.sender = GuiEventSender();
  pump_worker_events(queue.receiver, "en", state, run);
  EXPECT_EQ(scripts.size(), 2u);
}

std::string describe(const GuiEvent& event) {
  if (const auto* e = event.get_if<GuiEvent::FileProgress>()) return "P:" + e->path + ":" + std::to_string(int(e->percent));
  if (const auto* e = event.get_if<GuiEvent::FileFinished>()) return "F:" + e->path;
  if (const auto* e = event.get_if<GuiEvent::FileStarted>()) return "S:" + e->path;
  if (const auto* e = event.get_if<GuiEvent::Progress>()) return "T:" + std::to_string(int(e->total_percent));
  if (const auto* e = event.get_if<GuiEvent::FileLabels>()) return "L:" + e->file_label;
  if (const auto* e = event.get_if<GuiEvent::FilesCount>()) return "C:" + std::to_string(e->done);
  if (const auto* e = event.get_if<GuiEvent::LogLine>()) return "G:" + e->text;
  return "#" + std::to_string(event.tag());
}

TEST(DropSupersededProgress, KeepsOnlyTheLastReportOfEachKind) {
  std::vector<GuiEvent> events;
  events.emplace_back(GuiEvent::FileStarted{"a", "s"});
  events.emplace_back(GuiEvent::FileProgress{"a", "", "", 10});
  events.emplace_back(GuiEvent::Progress{0, 1});
  events.emplace_back(GuiEvent::FileProgress{"b", "", "", 10});
  events.emplace_back(GuiEvent::FileProgress{"a", "", "", 50});
  events.emplace_back(GuiEvent::FilesCount{1, 9});
  events.emplace_back(GuiEvent::LogLine{"x"});
  events.emplace_back(GuiEvent::FileLabels{"1", "", ""});
  events.emplace_back(GuiEvent::FileFinished{"a"});
  events.emplace_back(GuiEvent::Progress{0, 2});
  events.emplace_back(GuiEvent::FileLabels{"2", "", ""});
  events.emplace_back(GuiEvent::FilesCount{2, 9});
  events.emplace_back(GuiEvent::FileStarted{"a", "s"});  // started again: a retry
  events.emplace_back(GuiEvent::FileProgress{"a", "", "", 5});
  events.emplace_back(GuiEvent::PatchComplete{});
  std::vector<std::string> kept;
  for (const auto& event : drop_superseded_progress(std::move(events))) kept.push_back(describe(event));
  EXPECT_EQ(kept, (std::vector<std::string>{"S:a", "P:b:10", "G:x", "F:a", "T:2", "L:2", "C:2", "S:a", "P:a:5", "#9"}));
}

// What the page ends up with: the last value of every key, every journal
// line in order, and the GUI's own state.
struct PageModel {
  std::map<std::string, json> last;
  std::vector<std::string> journal;

  void apply(const std::vector<json>& patches) {
    for (const auto& patch : patches) {
      for (const auto& [key, value] : patch.items()) {
        if (key == "logText") {
          const auto lines = journal_lines(value);
          journal.insert(journal.end(), lines.begin(), lines.end());
          last[key] = lines.back();
        } else {
          last[key] = value;
        }
      }
    }
  }
};

TEST(EventPump, MergingABackedUpQueueShowsWhatApplyingEveryEventShows) {
  std::mt19937 random(20240517);
  std::vector<GuiEvent> events;
  for (int i = 0; i < 20000; ++i) {
    const std::string path = "f" + std::to_string(random() % 40);
    const float percent = static_cast<float>(random() % 101);
    switch (random() % 10) {
      case 0: events.emplace_back(GuiEvent::FileStarted{path, "src"}); break;
      case 1: events.emplace_back(GuiEvent::FileFinished{path}); break;
      case 2: events.emplace_back(GuiEvent::Progress{percent, percent}); break;
      case 3: events.emplace_back(GuiEvent::FilesCount{i, 20000}); break;
      case 4: events.emplace_back(GuiEvent::FileLabels{path, "1 B/s  1 B / 2 B", ""}); break;
      case 5: events.emplace_back(GuiEvent::LogLine{"line " + std::to_string(i)}); break;
      case 6:
        if (random() % 50 == 0) {
          events.emplace_back(GuiEvent::UpdateCancelled{});
          break;
        }
        [[fallthrough]];
      default: events.emplace_back(GuiEvent::FileProgress{path, "d", "s", percent}); break;
    }
  }
  testing::LogCapture capture;

  // One event per tick: nothing is ever merged.
  PatchState one_by_one;
  PageModel expected;
  Queue slow;
  for (const auto& event : events) {
    slow.sender.send(GuiEvent(event));
    expected.apply(take_tick_patches(slow.receiver, "en", one_by_one));
  }

  // All at once: backed up, merged.
  PatchState merged_state;
  PageModel merged;
  Queue fast;
  for (const auto& event : events) fast.sender.send(GuiEvent(event));
  int ticks = 0;
  for (std::vector<json> patches; !(patches = take_tick_patches(fast.receiver, "en", merged_state)).empty(); ++ticks) {
    merged.apply(patches);
  }
  EXPECT_EQ(ticks, 1);
  EXPECT_EQ(merged.journal, expected.journal);
  EXPECT_EQ(merged.last, expected.last);
  ASSERT_EQ(merged_state.active_files.size(), one_by_one.active_files.size());
  for (const auto& [path, file] : one_by_one.active_files) {
    ASSERT_TRUE(merged_state.active_files.contains(path)) << path;
    EXPECT_EQ(merged_state.active_files.at(path).percent, file.percent) << path;
  }
}

TEST(EventPump, ABacklogBeyondTheTicksTimeTakesSeveralTicks) {
  Queue queue;
  for (int i = 0; i < 250; ++i) queue.sender.send(GuiEvent::LogLine{std::to_string(i)});
  PatchState state;
  // No time for a second chunk: one chunk per tick.
  const PumpLimits limits{.per_tick = 64, .backlog_chunk = 100, .backlog_time = std::chrono::milliseconds(0)};
  std::vector<std::size_t> lines;
  for (std::vector<json> patches; !(patches = take_tick_patches(queue.receiver, "en", state, limits)).empty();) {
    lines.push_back(log_texts(patches).size());
  }
  EXPECT_EQ(lines, (std::vector<std::size_t>{100, 100, 50}));
  // With time for them, every chunk in one tick.
  for (int i = 0; i < 250; ++i) queue.sender.send(GuiEvent::LogLine{std::to_string(i)});
  const PumpLimits generous{.per_tick = 64, .backlog_chunk = 100, .backlog_time = std::chrono::seconds(60)};
  EXPECT_EQ(log_texts(take_tick_patches(queue.receiver, "en", state, generous)).size(), 250u);
}

// The GUI's clock in the notice cases: time passes only when a test moves it.
std::chrono::steady_clock::time_point g_gui_clock{};
std::chrono::steady_clock::time_point gui_clock_now() { return g_gui_clock; }

// The status texts that the tick's patches set, in their order.
std::vector<std::string> status_texts(const std::vector<json>& patches) {
  std::vector<std::string> texts;
  for (const auto& patch : patches) {
    if (patch.contains("statusText")) texts.push_back(patch["statusText"].get<std::string>());
  }
  return texts;
}

// A status line that tells why Play was refused gives way, once its time is
// up and not a tick before, to the status shown before it; a newer status
// that came meanwhile stays. Ticks run at the steps' times on the GUI's
// clock, each after its events were sent.
TEST(EventPump, ANoticeGivesWayAtItsEndToTheStatusBeforeIt) {
  constexpr const char* kNoticeKey = "__qxi18n:launcherClientStartedMomentsAgo";
  const std::string notice = "Game started moments ago. Play again in a few seconds.";
  const auto notice_for = [&](int ms) { return GuiEvent::StatusText{kNoticeKey, std::chrono::milliseconds(ms)}; };
  const auto status = [](const char* text) { return GuiEvent::StatusText{text}; };
  struct Step {
    int at_ms;
    std::vector<GuiEvent> events;
    std::vector<std::string> shown;  // the tick's status texts
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"restored at its end, not before, whatever else came meanwhile",
       {{0, {status("Client is already up to date")}, {"Client is already up to date"}},
        {1000, {notice_for(7000), GuiEvent::LogLine{"journal"}}, {notice}},
        {4000, {GuiEvent::Progress{1, 2}, GuiEvent::UpdateRunning{true}}, {}},
        {7999, {}, {}},
        {8000, {}, {"Client is already up to date"}},
        {8050, {}, {}},
        {60000, {}, {}}}},
      {"after a status that was empty",
       {{0, {notice_for(3000)}, {notice}}, {2999, {}, {}}, {3000, {}, {""}}}},
      {"a newer status stays",
       {{0, {status("before")}, {"before"}},
        {0, {notice_for(5000)}, {notice}},
        {2000, {status("newer")}, {"newer"}},
        {5000, {}, {}},
        {60000, {}, {}}}},
      {"a newer status from the end of a job stays",
       {{0, {status("before")}, {"before"}},
        {0, {notice_for(5000)}, {notice}},
        {2000, {GuiEvent::PatchComplete{}}, {"Client updated successfully"}},
        {5000, {}, {}}}},
      {"a newer status in the tick the notice ends stays",
       {{0, {status("before")}, {"before"}}, {0, {notice_for(5000)}, {notice}}, {5000, {status("newer")}, {"newer"}}}},
      {"two notices in a row: the later one's end counts, the status before the first comes back",
       {{0, {status("before")}, {"before"}},
        {0, {notice_for(7000)}, {notice}},
        {3000, {notice_for(5000)}, {notice}},
        {7000, {}, {}},
        {7999, {}, {}},
        {8000, {}, {"before"}},
        {9000, {}, {}}}},
      {"two notices in a row, the later one ending first",
       {{0, {status("before")}, {"before"}},
        {0, {notice_for(7000)}, {notice}},
        {3000, {notice_for(2000)}, {notice}},
        {4999, {}, {}},
        {5000, {}, {"before"}},
        {7000, {}, {}}}},
      {"a notice after one that gave way",
       {{0, {status("before")}, {"before"}},
        {0, {notice_for(1000)}, {notice}},
        {1000, {}, {"before"}},
        {2000, {notice_for(1000)}, {notice}},
        {3000, {}, {"before"}}}},
  };
  testing::LogCapture capture;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Queue queue;
    PatchState state;
    state.status.now = &gui_clock_now;
    const auto start = g_gui_clock;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.at_ms);
      g_gui_clock = start + std::chrono::milliseconds(step.at_ms);
      for (const GuiEvent& event : step.events) queue.sender.send(GuiEvent(event));
      EXPECT_EQ(status_texts(take_tick_patches(queue.receiver, "en", state)), step.shown);
    }
    g_gui_clock += std::chrono::hours(1);
  }
}

}  // namespace
}  // namespace launcher
