// Peak memory of the launcher's own process when everything it reads before
// and just after its window shows has no end: the news and changelog feeds,
// the featured-servers answer and "updater/version.json", all served at once
// by one loopback server as fast as it can write. The peer is the same
// launcher against the same server with friendly answers of normal size.
// Runs alternate (friendly, hostile) under an X server.
//
//   gui_feeds_memory --free-port
//   gui_feeds_memory --launcher PATH --title TITLE --port P [--runs N] [--kill-above-mib M]
//
// The launcher is a build whose bundle names the addresses of bundle_toml()
// (--free-port prints a port to build it for, then --print-bundle P prints
// the bundle; bench/run_feeds_bench.sh does both). The peak is VmHWM of the
// launcher process itself, read once its window has shown and every request
// has been answered or refused; the web engine's processes it started are not
// in it (their resident memory is printed apart). A run whose launcher grows
// past M MiB (default 4096) is stopped there and reported as such. Prints one
// JSON line (KiB, milliseconds).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/launcher_run.h"
#include "support/process_stat.h"
#include "support/temp_dir.h"
#include "support/x11_window.h"
#include "window_bench.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr auto kHang = std::chrono::seconds(120);
// The launcher's own version: a descriptor of the same version offers nothing.
constexpr const char* kVersion = "1.0.16";

// The four answers and the paths they are served at.
constexpr const char* kNews = "/updater/news.json";
constexpr const char* kChangelog = "/updater/changelog.json";
constexpr const char* kServers = "/api/servers";
constexpr const char* kDescriptor = "/updater/version.json";

json servers_answer() {
  json servers = json::array();
  for (int i = 0; i < 6; ++i) servers.push_back({{"title", fmt::format("Server {}", i)}, {"online", 100 + i}});
  return {{"servers", std::move(servers)}};
}

// The launcher's bundle for a server on `port`.
std::string bundle_toml(const std::string& title, int port) {
  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  return fmt::format("updater_version = \"{}\"\nproject_name = \"{}\"\nsite_url = \"{}\"\n"
                     "home_hero_servers_url = \"{}{}\"\nupdate_server_url = \"{}\"\nmirrors = []\n"
                     "manifest_public_key = \"\"\nnews_feed_url = \"{}{}\"\nchangelog_feed_url = \"{}{}\"\n",
                     kVersion, title, base, base, kServers, base, base, kNews, base, kChangelog);
}

// One loopback server for the whole session (the launcher's bundle names its
// port). Friendly: the answers above. Hostile: each begins like a real answer
// and then repeats its tail for ever, in pieces of 64 KiB, as fast as the
// connection takes them.
class FeedServer {
 public:
  explicit FeedServer(int port) {
    const json descriptor = {{"version", kVersion}, {"url", ""}, {"sha256", std::string(64, '0')},
                             {"changelog", "notes"}};
    friendly_ = {{kNews, bench::friendly_news_feed().dump()},
                 {kChangelog, bench::friendly_changelog_feed().dump()},
                 {kServers, servers_answer().dump()},
                 {kDescriptor, descriptor.dump()}};
    endless_ = {
        {kNews, {R"({"news":{"en":[)", R"({"id":"n","title":"endless","description":"more and more"},)"}},
        {kChangelog, {"[", R"({"id":"c","title":"endless","body":"more and more"},)"}},
        {kServers, {R"({"servers":[)", R"({"title":"endless","online":1},)"}},
        {kDescriptor, {R"({"version":"9.9.9","url":"","sha256":"","changelog":")", "more and more "}},
    };
    server_.Get("/health", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("ok", "text/plain");
    });
    for (const auto& [path, body] : friendly_) {
      server_.Get(path, [this, path = path](const httplib::Request&, httplib::Response& response) {
        answer(path, response);
      });
    }
    listening_ = server_.bind_to_port("127.0.0.1", port);
    if (listening_) thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FeedServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  [[nodiscard]] bool listening() const { return listening_; }
  void set_hostile(bool hostile) {
    hostile_ = hostile;
    std::lock_guard lock(mutex_);
    requests_.clear();
  }
  [[nodiscard]] int requests(const std::string& path) {
    std::lock_guard lock(mutex_);
    return requests_[path];
  }

 private:
  void answer(const std::string& path, httplib::Response& response) {
    {
      std::lock_guard lock(mutex_);
      ++requests_[path];
    }
    if (!hostile_) {
      response.set_content(friendly_.at(path), "application/json");
      return;
    }
    const auto& [head, tail] = endless_.at(path);
    std::string piece;
    while (piece.size() < 64 * 1024) piece += tail;
    auto head_sent = std::make_shared<bool>(false);
    response.set_chunked_content_provider(
        "application/json", [head = head, piece = std::move(piece), head_sent](std::size_t, httplib::DataSink& sink) {
          if (!*head_sent) {
            *head_sent = true;
            return sink.write(head.data(), head.size());
          }
          return sink.write(piece.data(), piece.size());
        });
  }

  httplib::Server server_;
  std::thread thread_;
  bool listening_ = false;
  std::atomic<bool> hostile_ = false;
  std::map<std::string, std::string> friendly_;
  std::map<std::string, std::pair<std::string, std::string>> endless_;
  std::mutex mutex_;
  std::map<std::string, int> requests_;
};

long children_rss_kib(pid_t parent) {
  long total = 0;
  for (const auto& child : testing::child_processes(parent)) total += testing::status_kib(child.pid, "VmRSS");
  return total;
}

struct RunResult {
  bool completed = false;
  std::string note;
  double shown_ms = 0;
  long peak_kib = 0;
  long settled_kib = 0;
  long web_engine_kib = 0;
};

RunResult run_once(const fs::path& binary, const std::string& title, bool hostile, int index, long kill_above_kib,
                   FeedServer& server, testing::XServer& x) {
  RunResult result;
  server.set_hostile(hostile);
  testing::TempDir root;
  fs::create_directories(root.path() / "work");

  const auto started = Clock::now();
  testing::LauncherRun run({.binary = binary, .root = root.path(), .args = {}, .env = {}});
  if (!run.started()) return {.note = "the launcher did not start"};
  // Polled every 50 ms until `done`; false at the hang limit or when the
  // launcher outgrows the limit (it is stopped then).
  const auto watch = [&](const auto& done) {
    while (Clock::now() - started < kHang) {
      if (testing::status_kib(run.pid(), "VmRSS") > kill_above_kib) {
        result.peak_kib = testing::status_kib(run.pid(), "VmHWM");
        result.note = "stopped above the memory limit";
        return false;
      }
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (result.note.empty()) result.note = "hang";
    return false;
  };

  const auto failed = [&] {
    std::fprintf(stderr, "%s run %d: %s; its output:\n%s%s\n", hostile ? "hostile" : "friendly", index,
                 result.note.c_str(), run.out().c_str(), run.err().c_str());
    return result;
  };

  std::optional<unsigned long> window;
  const bool shown = watch([&] {
    if (!window) window = x.find_window(title);
    return window && x.is_viewable(*window);
  });
  if (!shown) return failed();
  result.shown_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  // Every request made and answered or refused: the update check ends with
  // its summary line, the featured servers are asked once the task starts.
  const bool answered = watch([&] {
    return run.out().find("[INFO] Обновление апдейтера не требуется") != std::string::npos &&
           server.requests(kServers) > 0 && server.requests(kNews) > 0 && server.requests(kChangelog) > 0;
  });
  if (!answered) return failed();
  const auto settle_until = Clock::now() + std::chrono::seconds(3);
  std::vector<long> resident;
  if (!watch([&] {
        resident.push_back(testing::status_kib(run.pid(), "VmRSS"));
        return Clock::now() >= settle_until;
      })) {
    return failed();
  }
  std::sort(resident.begin(), resident.end());
  result.settled_kib = resident[resident.size() / 2];
  result.peak_kib = testing::status_kib(run.pid(), "VmHWM");
  result.web_engine_kib = children_rss_kib(run.pid());
  result.completed = true;
  x.request_close(*window);
  (void)run.wait_for_exit(std::chrono::seconds(30));
  return result;
}

json summary(const std::vector<RunResult>& runs) {
  json out = {{"runs", runs.size()}};
  json notes = json::array();
  std::vector<long> peaks;
  std::vector<long> settled;
  std::vector<long> web;
  std::vector<double> shown;
  for (const RunResult& run : runs) {
    if (!run.completed) {
      notes.push_back(run.note);
      if (run.peak_kib > 0) peaks.push_back(run.peak_kib);
      continue;
    }
    peaks.push_back(run.peak_kib);
    settled.push_back(run.settled_kib);
    web.push_back(run.web_engine_kib);
    shown.push_back(run.shown_ms);
  }
  out["failed"] = notes;
  out["peak_kib_median"] = bench::median_of(peaks);
  out["peak_kib_max"] = peaks.empty() ? 0 : *std::max_element(peaks.begin(), peaks.end());
  out["settled_kib_median"] = bench::median_of(settled);
  out["web_engine_kib_median"] = bench::median_of(web);
  out["window_shown_ms_median"] = bench::median_of(shown);
  return out;
}

}  // namespace
}  // namespace launcher

int main(int argc, char** argv) {
  using namespace launcher;
  fs::path binary;
  std::string title;
  int port = 0;
  int runs = 3;
  long kill_above_mib = 4096;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--free-port") {
      httplib::Server probe;
      std::printf("%d\n", probe.bind_to_any_port("127.0.0.1"));
      return 0;
    }
    if (i + 1 >= argc) break;
    const std::string value = argv[++i];
    if (arg == "--launcher") binary = fs::absolute(value);
    else if (arg == "--title") title = value;
    else if (arg == "--port") port = std::stoi(value);
    else if (arg == "--runs") runs = std::max(1, std::stoi(value));
    else if (arg == "--kill-above-mib") kill_above_mib = std::stol(value);
    else if (arg == "--print-bundle") {
      std::printf("%s", bundle_toml(title.empty() ? "Feeds Bench" : title, std::stoi(value)).c_str());
      return 0;
    }
  }
  if (binary.empty() || title.empty() || port <= 0) {
    std::fprintf(stderr,
                 "usage: gui_feeds_memory --launcher PATH --title TITLE --port P [--runs N] [--kill-above-mib M]\n"
                 "       gui_feeds_memory --free-port | [--title TITLE] --print-bundle P\n");
    return 2;
  }
  testing::XServer x;
  if (!x.connected()) return 1;
  FeedServer server(port);
  if (!server.listening()) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }

  std::vector<RunResult> friendly;
  std::vector<RunResult> hostile;
  for (int round = 0; round < runs; ++round) {
    friendly.push_back(run_once(binary, title, false, 2 * round, kill_above_mib << 10, server, x));
    hostile.push_back(run_once(binary, title, true, 2 * round + 1, kill_above_mib << 10, server, x));
  }
  json result = {{"friendly", summary(friendly)}, {"hostile", summary(hostile)}, {"goal_peak_mb", 300}};
  const double friendly_peak = result["friendly"]["peak_kib_median"].get<double>();
  const double hostile_peak = result["hostile"]["peak_kib_median"].get<double>();
  result["hostile_peak_over_friendly"] = friendly_peak > 0 ? hostile_peak / friendly_peak : 0.0;
  result["hostile_peak_max_mb"] = result["hostile"]["peak_kib_max"].get<double>() * 1024 / 1e6;
  result["within_goal"] = result["hostile"]["failed"].empty() && result["hostile_peak_max_mb"].get<double>() < 300;
  std::printf("%s\n", result.dump().c_str());
  return 0;
}
