// How soon the page shows the end of an update after the engine's last event,
// when the engine sends far more events than the GUI applies per tick. Runs
// the real page in the real web view (under Xvfb: bench/run_gui_bench.sh),
// feeds the GUI event queue from a producer thread like the patch engine
// does, and times from the last event sent to the page's activity line
// showing the completion text.
//
//   gui_event_burst [--files N] [--progress K] [--rate EVENTS_PER_SECOND]
//                   [--plain]
//
// Each file sends FileStarted, K FileProgress and FileFinished; every 100
// files one Progress, FilesCount and FileLabels; PatchComplete comes last.
// --rate 0 (the default) sends everything at once; --plain applies 64 events
// per tick without merging (the rule the GUI follows while the queue keeps
// up). Prints one JSON line.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/i18n.h"
#include "core/messages.h"
#include "core/settings.h"
#include "gui/boot_config.h"
#include "gui/builtin_assets.h"
#include "gui/event_pump.h"
#include "gui/page_json.h"
#include "platform/event_loop.h"
#include "platform/webview.h"
#include "platform/window.h"

namespace launcher {
namespace {

using Clock = std::chrono::steady_clock;
// Event codes posted through the loop proxy to the handler passed to run: kTick drives one pump of
// the GUI queue, kLoaded marks the first finished page load.
constexpr uint8_t kTick = 0;
constexpr uint8_t kLoaded = 5;

// Defaults: 100,000 files with 6 progress events each, rate 0 meaning no throttling, merged
// pumping.
struct Options {
  long files = 100000;
  int progress = 6;
  long rate = 0;
  bool plain = false;
};

// Unknown arguments are skipped; a flag with no value after it, or a value atol cannot read,
// becomes 0, so "--files" alone yields a run that sends only PatchComplete.
Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Advances i past the consumed value, so the loop does not read it again as a flag.
    const auto value = [&] { return i + 1 < argc ? std::atol(argv[++i]) : 0L; };
    if (arg == "--files") options.files = value();
    else if (arg == "--progress") options.progress = static_cast<int>(value());
    else if (arg == "--rate") options.rate = value();
    else if (arg == "--plain") options.plain = true;
  }
  return options;
}

// Sends the whole event sequence on its own thread, then publishes the send time and total count
// for the GUI side to read.
void produce(GuiEventSender events, const Options& options, std::atomic<long>& sent,
             std::atomic<Clock::rep>& last_sent) {
  const auto start = Clock::now();
  long count = 0;
  const auto send = [&](GuiEvent event) {
    events.send(std::move(event));
    ++count;
    // Throttling checks the clock only every 256 events: at rate 10,000 the 256th event waits
    // until start + 25,600 µs, so bursts of 256 go out back to back between pauses.
    if (options.rate > 0 && count % 256 == 0) {
      const auto due = start + std::chrono::microseconds(count * 1'000'000 / options.rate);
      std::this_thread::sleep_until(due);
    }
  };
  for (long file = 0; file < options.files; ++file) {
    // file % 97 spreads the paths over 97 pack folders.
    const std::string path = "data/pack" + std::to_string(file % 97) + "/file" + std::to_string(file) + ".bin";
    send(GuiEvent::FileStarted{path, "Server EU"});
    for (int step = 1; step <= options.progress; ++step) {
      // With progress 6, step 3 gives 50%; progress 0 skips this loop, so no division by zero is
      // reached.
      const float percent = 100.0f * static_cast<float>(step) / static_cast<float>(options.progress);
      send(GuiEvent::FileProgress{path, std::to_string(step) + " KB / 6 KB", "1.2 MB/s", percent});
    }
    send(GuiEvent::FileFinished{path});
    // Fires after files 99, 199, and so on; with 250 files only two summary triples are sent and
    // the last 50 files get none.
    if (file % 100 == 99) {
      const float total = 100.0f * static_cast<float>(file + 1) / static_cast<float>(options.files);
      send(GuiEvent::Progress{100.0f, total});
      send(GuiEvent::FilesCount{static_cast<int32_t>(file + 1), static_cast<int32_t>(options.files)});
      send(GuiEvent::FileLabels{path, "1.20 MB/s  12.00 MB / 600.00 MB", ""});
    }
  }
  send(GuiEvent::PatchComplete{});
  // Stored as a raw steady-clock count so it fits an atomic; 0 means not sent yet, which the tick
  // handler tests before probing the page.
  last_sent = Clock::now().time_since_epoch().count();
  sent = count;
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

int run(const Options& options) {
  auto loop = platform::EventLoop::create();
  if (!loop) {
    std::fprintf(stderr, "%s\n", loop.error().c_str());
    return 1;
  }
  auto window = platform::Window::create(**loop, {.title = "event burst", .width = 1200, .height = 750,
                                                  .background = {25, 30, 40, 255}, .icon = std::nullopt});
  if (!window) return 1;
  // Per-process data folder for the web view, removed after the loop ends.
  const auto data = std::filesystem::temp_directory_path() / ("gui-event-burst-" + std::to_string(::getpid()));
  const platform::EventLoopProxy proxy = (*loop)->proxy();
  auto view = platform::WebView::create(
      **window, {.data_folder = data, .cross_origin_fetch_addresses = {}, .on_message = nullptr,
                 .on_load_finished = [proxy] { proxy.post(kLoaded); }});
  if (!view) return 1;
  (*view)->load_html(std::string(builtin_page_html()));

  LauncherBundle bundle;
  bundle.site_url.clear();
  auto settings = std::make_shared<SharedSettingsRecord>(LauncherSettings{});
  const std::string boot = boot_script(build_boot_config({.bundle = bundle, .settings = settings, .language = "en",
                                                          .background_image_path = std::nullopt,
                                                          .logo_path = std::nullopt, .featured_servers = false,
                                                          .version_text = "v1"}));
  // The producer gets its own copy of the sender; the receiver is drained only on the loop thread,
  // by pump_worker_events.
  auto [sender, receiver] = make_gui_event_channel();
  PatchState state;
  PumpLimits limits;
  // Plain mode makes the per-tick and backlog chunk sizes equal, with no backlog time; otherwise
  // PumpLimits keeps its defaults.
  if (options.plain) limits = {.per_tick = kEventsPerTick, .backlog_chunk = kEventsPerTick, .backlog_time = {}};
  const std::string done_text = tr("en", "launcherPatchComplete");

  std::atomic<long> sent{0};
  std::atomic<Clock::rep> last_sent{0};
  std::thread producer;
  bool loaded = false;
  bool checking = false;
  long ticks = 0;
  double longest_tick_ms = 0;
  Clock::time_point started;
  nlohmann::json result;

  const int code = (*loop)->run([&](uint8_t event) {
    // Only the first load counts; a later kLoaded falls through and, not being a tick, is ignored.
    if (event == kLoaded && !loaded) {
      loaded = true;
      (*view)->run_script(boot);
      (*window)->show();
      // Timing starts after boot and show, so send_ms measures the producer alone.
      started = Clock::now();
      producer = std::thread(produce, sender, options, std::ref(sent), std::ref(last_sent));
      // Ticks every 50 ms for the rest of the run; the thread ends once post reports failure.
      std::thread([proxy] {
        for (;;) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          if (!proxy.post(kTick)) return;
        }
      }).detach();
      return;
    }
    if (event != kTick || !loaded) return;
    const auto tick_start = Clock::now();
    // Each script the pump produces is run in the view at once; the second argument is ignored
    // here.
    pump_worker_events(receiver, "en", state, [&](const std::string& script, bool) { (*view)->run_script(script); },
                       limits);
    ++ticks;
    longest_tick_ms = std::max(longest_tick_ms,
                               std::chrono::duration<double, std::milli>(Clock::now() - tick_start).count());
    // No probe until everything is sent, and at most one probe outstanding; checking is cleared in
    // the callback.
    if (last_sent == 0 || checking) return;
    // Asked after this tick's patches: scripts run in the order given.
    checking = true;
    (*view)->run_script("document.getElementById('launcher-bottom-activity').textContent",
                        [&](std::expected<std::string, std::string> text) {
                          checking = false;
                          // A missing or older activity text just lets the next tick ask again.
                          if (!text || text->find(done_text) == std::string::npos) return;
                          const auto now = Clock::now();
                          // Rebuilds the time point from the count stored by the producer.
                          const Clock::time_point last{Clock::duration(last_sent.load())};
                          result = {{"mode", options.plain ? "plain" : "merged"},
                                    {"files", options.files},
                                    {"events", sent.load()},
                                    {"rate", options.rate},
                                    {"send_ms", std::chrono::duration<double, std::milli>(last - started).count()},
                                    {"shown_after_last_event_ms",
                                     std::chrono::duration<double, std::milli>(now - last).count()},
                                    {"ticks", ticks},
                                    {"longest_tick_ms", longest_tick_ms},
                                    {"host_peak_rss_kib", peak_rss_kib()}};
                          (*loop)->quit(0);
                        });
  });
  // The loop quits only after last_sent was set, by which point the producer has sent everything.
  producer.join();
  // If the loop ended without the callback filling result, this prints null.
  std::printf("%s\n", result.dump().c_str());
  std::error_code error;
  std::filesystem::remove_all(data, error);
  return code;
}

}  // namespace
}  // namespace launcher

int main(int argc, char** argv) { return launcher::run(launcher::parse(argc, argv)); }
