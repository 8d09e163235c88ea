// Resident memory of the launcher while an update downloads: the host
// process itself and the web engine's processes it started, sampled every
// 100 ms, idle first (window shown, nothing to do) and then from the click on
// "Update game" until the update has finished; and, as the peer, a bare
// WebKitGTK program showing the same page, idle. Runs under an X server
// against the demo source (bench/run_gui_bench.sh).
//
//   gui_download_memory --launcher PATH --title TITLE --config CONFIG.toml
//                       --peer PATH --peer-args "PAGE TITLE" --peer-title TITLE
//
// Prints one JSON line (KiB, seconds).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/launcher_run.h"
#include "support/process_stat.h"
#include "support/screen.h"
#include "support/temp_dir.h"
#include "support/x11_window.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

long rss_kib(pid_t pid) { return testing::status_kib(pid, "VmRSS"); }

// RSS of `host` and of each of its children by program name.
std::map<std::string, long> sample(pid_t host) {
  std::map<std::string, long> out{{"host", rss_kib(host)}};
  for (const auto& child : testing::child_processes(host)) out[child.name] += rss_kib(child.pid);
  return out;
}

struct Series {
  std::map<std::string, std::vector<long>> values;
  void add(const std::map<std::string, long>& sample_values) {
    for (const auto& [name, kib] : sample_values) values[name].push_back(kib);
  }
  nlohmann::json summary() const {
    nlohmann::json out = nlohmann::json::object();
    for (auto [name, list] : values) {
      std::sort(list.begin(), list.end());
      out[name] = {{"median_kib", list[list.size() / 2]}, {"peak_kib", list.back()}};
    }
    return out;
  }
};

}  // namespace
}  // namespace launcher

int main(int argc, char** argv) {
  using namespace launcher;
  fs::path binary;
  fs::path config;
  std::string title;
  fs::path peer;
  std::vector<std::string> peer_args;
  std::string peer_title;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--launcher") binary = argv[i + 1];
    else if (arg == "--config") config = argv[i + 1];
    else if (arg == "--title") title = argv[i + 1];
    else if (arg == "--peer") peer = argv[i + 1];
    else if (arg == "--peer-title") peer_title = argv[i + 1];
    else if (arg == "--peer-args") {
      std::istringstream words(argv[i + 1]);
      for (std::string word; words >> word;) peer_args.push_back(word);
    }
  }
  testing::XServer x;
  if (!x.connected()) return 1;

  Series peer_idle;
  {
    testing::TempDir peer_root;
    testing::LauncherRun peer_run({.binary = peer, .root = peer_root.path(), .args = peer_args, .env = {}});
    const auto peer_window = x.wait_for_window(peer_title);
    if (!peer_window) return 1;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    for (int i = 0; i < 20; ++i) {
      peer_idle.add(sample(peer_run.pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    x.request_close(*peer_window);
    (void)peer_run.wait_for_exit(std::chrono::seconds(30));
  }

  testing::TempDir root;
  fs::create_directories(root.path() / "work");
  fs::copy_file(config, root.path() / "work/config.toml");
  testing::LauncherRun run({.binary = binary, .root = root.path(), .args = {}, .env = {}});
  const auto window = x.wait_for_window(title);
  if (!window || !run.wait_for_output("[INFO] Выбран сервер: ")) {
    std::fprintf(stderr, "no window or no source chosen:\n%s\n", run.out().c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));

  Series idle;
  for (int i = 0; i < 20; ++i) {
    idle.add(sample(run.pid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const auto button = testing::find_page_button(testing::PageButton::UpdateGame, x.rect(*window));
  if (!button || !testing::click_in_window(*window, *button)) return 1;
  const auto started = Clock::now();
  Series downloading;
  const auto deadline = started + std::chrono::minutes(10);
  while (run.out().find("[INFO] Обновление завершено успешно") == std::string::npos && Clock::now() < deadline) {
    downloading.add(sample(run.pid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  x.request_close(*window);
  (void)run.wait_for_exit(std::chrono::seconds(30));
  nlohmann::json result = {{"idle", idle.summary()}, {"downloading", downloading.summary()},
                           {"peer_idle", peer_idle.summary()}, {"download_seconds", seconds}};
  const double host_downloading = result["downloading"]["host"]["peak_kib"].get<double>();
  result["host_peak_over_idle"] = host_downloading / result["idle"]["host"]["median_kib"].get<double>();
  result["host_peak_over_peer"] = host_downloading / result["peer_idle"]["host"]["median_kib"].get<double>();
  std::printf("%s\n", result.dump().c_str());
  return 0;
}
