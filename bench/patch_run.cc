// Headless driver of the patch engine for benchmarks: fetches the manifest,
// checks the game folder and downloads what is missing with the real engine,
// then prints one JSON line of timings, counts, bytes read and peak memory.
// It holds the game folder's lock for the whole run, as an update job does.
// Its HTTP client is built from the [network] section as the launcher's is
// (the built-in defaults, or the file --config names): connect 10 s and
// 30 s for a whole small request, or for each span in which a game file's
// transfer must bring 1 KiB a second, so a stalled mirror cannot hang a run.
#include <sys/resource.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/messages.h"
#include "core/startup.h"
#include "core/text.h"
#include "net/http_client.h"
#include "patch/context.h"
#include "patch/download_queue.h"
#include "patch/game_folder_lock.h"
#include "patch/local_check.h"
#include "patch/manifest.h"
#include "platform/system.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kUsage =
    "usage: patch_run --source <url-or-folder> --game <dir> [--full] [--key <hex>] [--parallel N] [--config <toml>]"
    " [--verbose]";

struct Options {
  std::string source;
  std::string game;
  bool full = false;
  std::string key;
  uint64_t parallel = 8;
  // A "config.toml" whose [network] section the client follows.
  std::optional<std::string> config;
  // Journal and status lines go to stderr as they arrive.
  bool verbose = false;
};

std::expected<Options, std::string> parse_options(int argc, char** argv) {
  Options options;
  bool have_source = false;
  bool have_game = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> std::expected<std::string, std::string> {
      if (i + 1 >= argc) return std::unexpected(fmt::format("{} needs a value", arg));
      return std::string(argv[++i]);
    };
    if (arg == "--full") {
      options.full = true;
    } else if (arg == "--verbose") {
      options.verbose = true;
    } else if (arg == "--source" || arg == "--game" || arg == "--key" || arg == "--parallel" || arg == "--config") {
      auto text = value();
      if (!text) return std::unexpected(text.error());
      if (arg == "--source") {
        options.source = std::move(*text);
        have_source = true;
      } else if (arg == "--game") {
        options.game = std::move(*text);
        have_game = true;
      } else if (arg == "--key") {
        options.key = std::move(*text);
      } else if (arg == "--config") {
        options.config = std::move(*text);
      } else {
        uint64_t parallel = 0;
        const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), parallel);
        if (error != std::errc() || end != text->data() + text->size() || parallel < 1 || parallel > 20) {
          return std::unexpected(fmt::format("--parallel must be a whole number from 1 to 20, got '{}'", *text));
        }
        options.parallel = parallel;
      }
    } else {
      return std::unexpected(fmt::format("unknown argument '{}'", arg));
    }
  }
  if (!have_source || !have_game) return std::unexpected(std::string("--source and --game are required"));
  return options;
}

// The process's I/O counters: bytes passed to read calls (rchar) and bytes
// fetched from the storage layer (read_bytes). Absent where the system does
// not report them.
struct IoCounters {
  uint64_t rchar = 0;
  uint64_t read_bytes = 0;
};

std::optional<IoCounters> read_io_counters() {
  std::ifstream in("/proc/self/io");
  if (!in) return std::nullopt;
  std::map<std::string, uint64_t> values;
  std::string name;
  uint64_t number = 0;
  while (in >> name >> number) values[name] = number;
  if (!values.contains("rchar:") || !values.contains("read_bytes:")) return std::nullopt;
  return IoCounters{.rchar = values["rchar:"], .read_bytes = values["read_bytes:"]};
}

// Peak resident set size of the process in KiB.
uint64_t peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<uint64_t>(usage.ru_maxrss);
}

double elapsed_ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

// Gives the file-state cache a folder: LOCALAPPDATA or APPDATA when one is
// set, else a fresh temporary folder that is removed at exit.
class CacheFolder {
 public:
  CacheFolder() {
    if (std::getenv("LOCALAPPDATA") != nullptr || std::getenv("APPDATA") != nullptr) return;
    std::string pattern = (platform::temp_dir() / "patch_run-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    owned_ = pattern;
    setenv("LOCALAPPDATA", pattern.c_str(), 1);
  }
  CacheFolder(const CacheFolder&) = delete;
  CacheFolder& operator=(const CacheFolder&) = delete;
  ~CacheFolder() {
    if (owned_.empty()) return;
    std::error_code ignored;
    fs::remove_all(owned_, ignored);
  }

 private:
  fs::path owned_;
};

// Drains the event channel on its own thread, counting what arrives; ends
// once every sender is gone.
class EventCounter {
 public:
  EventCounter(GuiEventReceiver events, bool verbose)
      : thread_([this, events = std::move(events), verbose]() mutable { drain(events, verbose); }) {}

  // Waits for the channel to close and returns the number of events.
  uint64_t finish() {
    if (thread_.joinable()) thread_.join();
    return count_.load();
  }

 private:
  // As the GUI does: it looks at the channel on each 50 ms tick and takes
  // what is there, so the engine's sends never wake a waiting reader.
  void drain(GuiEventReceiver& events, bool verbose) {
    for (;;) {
      auto event = events.try_receive();
      if (!event) {
        if (event.error() == RecvError::Disconnected) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      count_.fetch_add(1, std::memory_order_relaxed);
      if (!verbose) continue;
      if (const auto* line = event->get_if<GuiEvent::LogLine>()) std::fprintf(stderr, "log: %s\n", line->text.c_str());
      if (const auto* failed = event->get_if<GuiEvent::UpdateFailed>()) {
        std::fprintf(stderr, "failed: %s\n", failed->error.c_str());
      }
    }
  }

  std::atomic<uint64_t> count_{0};
  std::thread thread_;
};

// The client of the patch engine as the launcher builds it from [network]:
// the connect time-out, the whole-request time-out and the proxy; a client
// that cannot be built so is replaced by one with the library's defaults.
net::HttpClient client_for(const NetworkConfig& network, uint64_t parallel) {
  net::HttpClientSettings settings;
  settings.connect_timeout = std::chrono::seconds(network.connect_timeout_sec);
  settings.total_timeout = std::chrono::seconds(network.read_timeout_sec);
  settings.proxy = std::string(trim_unicode_whitespace(network.proxy));
  // Enough idle connections for every download task to keep its own.
  settings.max_idle_connections = std::max<std::size_t>(8, parallel);
  auto client = net::HttpClient::create(settings);
  if (!client && !settings.proxy.empty()) {
    std::fprintf(stderr, "patch_run: unusable proxy, going on without it\n");
    settings.proxy.clear();
    client = net::HttpClient::create(settings);
  }
  return client ? std::move(*client) : net::HttpClient();
}

NetworkConfig network_config(const Options& options) {
  if (!options.config) return load_default_config().network;
  LoadedConfig loaded = load_config(*options.config);
  if (loaded.problem) std::fprintf(stderr, "%s\n", loaded.problem->c_str());
  return loaded.config.network;
}

int run(const Options& options) {
  CacheFolder cache_folder;
  net::HttpClient client = client_for(network_config(options), options.parallel);

  auto [events_tx, events_rx] = make_gui_event_channel();
  EventCounter counter(std::move(events_rx), options.verbose);

  auto record = std::make_shared<PatcherContextRecord>();
  record->events = std::move(events_tx);
  record->config.game.game_path = options.game;
  record->config.server.manifest_public_key = options.key;
  record->http_client = std::move(client);
  record->current_source = std::make_shared<BaseUrlHolder>();
  record->current_source->set_base_url(options.source);
  record->cancel = std::make_shared<CancelFlag>();
  LauncherSettings settings;
  settings.max_parallel_downloads = options.parallel;
  settings.cache_in_appdata = true;
  record->settings = std::make_shared<SharedSettingsRecord>(settings);
  record->update_sources = std::make_shared<const std::vector<UpdateSource>>();
  PatcherContext context = std::move(record);

  const unsigned processors = platform::processor_count();
  const Clock::time_point started = Clock::now();

  auto fail = [&](std::string_view phase, const std::string& error) {
    context.reset();
    counter.finish();
    std::fprintf(stderr, "patch_run: %.*s failed: %s\n", static_cast<int>(phase.size()), phase.data(), error.c_str());
    return 1;
  };

  // The folder is this run's alone, as it is an update job's.
  const auto folder_lock = lock_game_folder(context);
  if (!folder_lock) return fail("lock", folder_lock.error());
  if (!folder_lock->may_write()) return fail("lock", folder_lock->refusal());
  if (!folder_lock->held()) std::fprintf(stderr, "patch_run: not locked: %s\n", folder_lock->unlocked_reason().c_str());

  Clock::time_point phase = Clock::now();
  auto manifest = fetch_manifest(context);
  if (!manifest) return fail("fetch", manifest.error());
  const double fetch_ms = elapsed_ms(phase);

  const auto io_before = read_io_counters();
  phase = Clock::now();
  auto to_download = verify_local_files(context, *manifest, options.full, processors);
  if (!to_download) return fail("check", to_download.error());
  const double check_ms = elapsed_ms(phase);
  const auto io_after = read_io_counters();

  phase = Clock::now();
  DownloadQueueOptions download_options;
  download_options.still_ours = [&] { return folder_lock->still_ours(); };
  if (auto downloaded = download_all(context, *manifest, *to_download, download_options); !downloaded) {
    return fail("download", downloaded.error());
  }
  const double download_ms = elapsed_ms(phase);
  const double total_ms = elapsed_ms(started);

  context.reset();
  const uint64_t events = counter.finish();

  uint64_t listed_bytes = 0;
  for (const FileEntry& entry : manifest->files) listed_bytes += entry.size;
  nlohmann::json result = {
      {"mode", options.full ? "full" : "quick"},
      {"fetch_ms", fetch_ms},
      {"check_ms", check_ms},
      {"download_ms", download_ms},
      {"total_ms", total_ms},
      {"files_listed", manifest->files.size()},
      {"bytes_listed", listed_bytes},
      {"files_to_download", to_download->size()},
      {"bytes_downloaded", bytes_to_travel(*manifest, *to_download)},
      {"events", events},
      {"peak_rss_kib", peak_rss_kib()},
      {"hash_workers", std::min<std::size_t>(hash_worker_cap(processors), manifest->files.size())},
      {"parallel_downloads", parallel_downloads(options.parallel, processors)},
  };
  if (io_before && io_after) {
    result["check_rchar"] = io_after->rchar - io_before->rchar;
    result["check_read_bytes"] = io_after->read_bytes - io_before->read_bytes;
  } else {
    result["check_rchar"] = nullptr;
    result["check_read_bytes"] = nullptr;
  }
  std::printf("%s\n", result.dump().c_str());
  return 0;
}

}  // namespace
}  // namespace launcher

int main(int argc, char** argv) {
  auto options = launcher::parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr, "patch_run: %s\n%.*s\n", options.error().c_str(), static_cast<int>(launcher::kUsage.size()),
                 launcher::kUsage.data());
    return 2;
  }
  return launcher::run(*options);
}
