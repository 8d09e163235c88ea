// Headless driver of the local file check alone: reads a manifest file,
// checks a game folder against it (quick, or full with --full) and prints
// one JSON line of the check's time, peak memory and counts.
//
// The events of the check are taken the way the window takes them: without
// waiting, on a timer. A receiver that sleeps on the queue and wakes for
// each event instead would charge every event a thread wake-up that the
// launcher itself never pays.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/file_io.h"
#include "core/messages.h"
#include "patch/context.h"
#include "patch/local_check.h"
#include "patch/manifest.h"
#include "platform/system.h"

namespace launcher {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kUsage =
    "usage: check_run --manifest <manifest.json> --game <dir> [--full] [--processors N]";

// Empties the event queue every few milliseconds until every sender is gone.
class EventDrain {
 public:
  explicit EventDrain(GuiEventReceiver events) : thread_([this, events = std::move(events)]() mutable {
    while (true) {
      auto event = events.try_receive();
      if (event) {
        count_.fetch_add(1, std::memory_order_relaxed);
      } else if (event.error() == RecvError::Disconnected) {
        return;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }) {}
  uint64_t finish() {
    thread_.join();
    return count_.load();
  }

 private:
  std::atomic<uint64_t> count_{0};
  std::thread thread_;
};

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// User and system time of the whole process so far: on a busy machine the
// check's own cost, whatever share of the processors it was given.
double cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& time) { return static_cast<double>(time.tv_sec) * 1e3 + time.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

int run(std::string_view manifest_path, std::string_view game, bool full, unsigned processors) {
  auto text = read_text_file(std::string(manifest_path), kMaxManifestBytes);
  if (!text) return fmt::print(stderr, "check_run: {}: {}\n", manifest_path, text.error()), 1;
  auto manifest = parse_manifest(*text);
  if (!manifest) return fmt::print(stderr, "check_run: {}\n", manifest.error()), 1;
  text->clear();
  text->shrink_to_fit();
  const long manifest_rss_kib = peak_rss_kib();

  auto [events_tx, events_rx] = make_gui_event_channel();
  EventDrain drain(std::move(events_rx));
  auto record = std::make_shared<PatcherContextRecord>();
  record->events = std::move(events_tx);
  record->config.game.game_path = std::string(game);
  record->current_source = std::make_shared<BaseUrlHolder>(std::string(manifest_path));
  record->cancel = std::make_shared<CancelFlag>();
  LauncherSettings settings;
  settings.cache_in_appdata = true;
  record->settings = std::make_shared<SharedSettingsRecord>(settings);
  record->update_sources = std::make_shared<const std::vector<UpdateSource>>();
  PatcherContext context = std::move(record);

  const double cpu_before = cpu_ms();
  const Clock::time_point started = Clock::now();
  auto result = verify_local_files(context, *manifest, full, processors);
  const double check_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  const double check_cpu_ms = cpu_ms() - cpu_before;
  context.reset();
  const uint64_t events = drain.finish();
  if (!result) return fmt::print(stderr, "check_run: {}\n", result.error()), 1;

  const nlohmann::json line = {
      {"mode", full ? "full" : "quick"},
      {"check_ms", check_ms},
      {"check_cpu_ms", check_cpu_ms},
      {"files_listed", manifest->files.size()},
      {"files_to_download", result->size()},
      {"events", events},
      {"peak_rss_kib", peak_rss_kib()},
      // Peak before the check: reading and parsing the manifest.
      {"manifest_peak_rss_kib", manifest_rss_kib},
      {"hash_workers", std::min<std::size_t>(hash_worker_cap(processors), manifest->files.size())},
  };
  fmt::print("{}\n", line.dump());
  return 0;
}

}  // namespace
}  // namespace launcher

int main(int argc, char** argv) {
  std::string_view manifest;
  std::string_view game;
  bool full = false;
  // The processor count that sizes the full check's workers (the system's by default).
  unsigned processors = launcher::platform::processor_count();
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--full") {
      full = true;
    } else if (arg == "--processors" && i + 1 < argc) {
      processors = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if ((arg == "--manifest" || arg == "--game") && i + 1 < argc) {
      (arg == "--manifest" ? manifest : game) = argv[++i];
    } else {
      manifest = {};
      break;
    }
  }
  if (manifest.empty() || game.empty()) {
    fmt::print(stderr, "{}\n", launcher::kUsage);
    return 2;
  }
  return launcher::run(manifest, game, full, processors);
}
