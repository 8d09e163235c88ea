// How long the page takes to render the worst feeds the host hands over, in
// the real window: a changelog entry of 680,000 lines beside a news feed of
// 46,000 items (each feed within the host's 2 MiB and 200,000 values),
// against feeds of a real project's size in the same session. Runs under an
// X server (bench/run_gui_bench.sh).
//
//   gui_feed_render --launcher PATH --page FILE [--runs N] [--limit-s S]
//
// Each run starts the launcher in preview mode with FILE (the built page)
// followed by a script that times the page's boot call: from the call to
// the second animation frame after it, when the columns are laid out and
// painted. It then reads the web engine's processor time over 3 s, one
// second after that frame (the share of one core), and their resident
// memory, and closes the window. A page that has not rendered after S
// seconds (default 120) is reported as such, with the processor share of
// its last 3 s. Prints one JSON line (milliseconds, KiB).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/launcher_run.h"
#include "support/process_stat.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "support/x11_window.h"
#include "window_bench.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kTitle = "Feed Render Bench";
constexpr auto kWatch = std::chrono::seconds(3);

// The worst within the host's bounds: 46,000 small items, and one entry of
// 680,000 lines.
json worst_news() {
  json items = json::array();
  for (int i = 0; i < 46'000; ++i) items.push_back({{"id", fmt::format("n{}", i)}, {"title", std::to_string(i)}, {"text", "x"}});
  return items;
}

json worst_changelog() {
  std::string body;
  for (int i = 0; i < 680'000; ++i) body += "x\n";
  return json::array({{{"id", "long"}, {"title", "Long"}, {"body", body}}});
}

// Hands the boot call's times to the host as a seen-state key, the one thing
// the page writes that the host keeps in a file.
constexpr const char* kReport = R"(<script>
(function () {
  var ui = window.LauncherUI, boot = ui.boot;
  ui.boot = function (cfg) {
    var start = performance.now();
    boot(cfg);
    var booted = performance.now();
    requestAnimationFrame(function () {
      requestAnimationFrame(function () {
        var report = {boot_ms: booted - start, render_ms: performance.now() - start,
          cards: document.querySelectorAll('[data-feed-fpid]').length};
        var news = {};
        news[JSON.stringify(report)] = 1;
        window.ipc.postMessage(JSON.stringify({cmd: 'feed_seen_save', payload: {news: news, changelog: {}}}));
      });
    });
  };
})();
</script>
)";

struct RunResult {
  bool rendered = false;
  double shown_ms = 0;
  double boot_ms = 0;
  double render_ms = 0;
  int cards = 0;
  double web_cpu_share = 0;
  long web_kib = 0;
};

std::optional<json> page_report(const fs::path& seen_file) {
  std::ifstream in(seen_file);
  const json state = json::parse(in, nullptr, false);
  if (!state.is_object() || !state.contains("news") || !state["news"].is_object()) return std::nullopt;
  for (const auto& [key, value] : state["news"].items()) {
    json report = json::parse(key, nullptr, false);
    if (report.is_object() && report.contains("render_ms")) return report;
  }
  return std::nullopt;
}

std::vector<pid_t> web_processes(pid_t launcher_pid) {
  std::vector<pid_t> out;
  for (const auto& child : testing::child_processes(launcher_pid)) {
    if (child.name.starts_with("WebKitWebProc")) out.push_back(child.pid);
  }
  return out;
}

double web_cpu_seconds(pid_t launcher_pid) {
  double seconds = 0;
  for (const pid_t pid : web_processes(launcher_pid)) seconds += testing::cpu_seconds(pid);
  return seconds;
}

RunResult run_once(const fs::path& binary, const std::string& page, testing::TestServer& server, const std::string& kind,
                   std::chrono::seconds limit, testing::XServer& x) {
  RunResult result;
  testing::TempDir root;
  const fs::path work = root.path() / "work";
  fs::create_directories(work / "frontend/user");
  std::ofstream(work / "probe.toml")
      << fmt::format("project_name = \"{}\"\nsite_url = \"{}/\"\nhome_hero_servers_url = \"\"\n"
                     "window_width = 1000\nwindow_height = 640\nnews_feed_url = \"{}\"\nchangelog_feed_url = \"{}\"\n",
                     kTitle, server.base_url(), server.url("/" + kind + "/news.json"),
                     server.url("/" + kind + "/changelog.json"));
  std::ofstream(work / "frontend/user/user-index.html", std::ios::binary) << page;
  const auto started = Clock::now();
  testing::LauncherRun run({.binary = binary, .root = root.path(), .args = {"--preview", "probe.toml"}, .env = {}});
  if (!run.started()) return result;
  const auto deadline = started + limit;
  std::optional<unsigned long> window;
  while (Clock::now() < deadline && !(window && x.is_viewable(*window))) {
    if (!window) window = x.find_window(kTitle);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  result.shown_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  const fs::path seen_file = run.home() / ".config/DovrikLauncher/feed_seen.json";
  std::optional<json> report;
  while (Clock::now() < deadline && !(report = page_report(seen_file))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (report) {
    result.rendered = true;
    result.boot_ms = report->value("boot_ms", 0.0);
    result.render_ms = report->value("render_ms", 0.0);
    result.cards = report->value("cards", 0);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  } else {
    std::fprintf(stderr, "%s: the page did not render within %lld s\n", kind.c_str(),
                 static_cast<long long>(limit.count()));
  }
  const double before = web_cpu_seconds(run.pid());
  std::this_thread::sleep_for(kWatch);
  result.web_cpu_share = (web_cpu_seconds(run.pid()) - before) / std::chrono::duration<double>(kWatch).count();
  for (const pid_t pid : web_processes(run.pid())) result.web_kib += testing::status_kib(pid, "VmRSS");
  if (window) x.request_close(*window);
  (void)run.wait_for_exit(std::chrono::seconds(30));
  return result;
}

json summary(const std::vector<RunResult>& runs) {
  std::vector<double> shown;
  std::vector<double> boot;
  std::vector<double> render;
  std::vector<double> cpu;
  std::vector<long> web;
  int rendered = 0;
  int cards = 0;
  for (const RunResult& run : runs) {
    shown.push_back(run.shown_ms);
    cpu.push_back(run.web_cpu_share);
    web.push_back(run.web_kib);
    if (!run.rendered) continue;
    ++rendered;
    cards = run.cards;
    boot.push_back(run.boot_ms);
    render.push_back(run.render_ms);
  }
  return {{"runs", runs.size()},
          {"rendered", rendered},
          {"cards", cards},
          {"window_shown_ms_median", bench::median_of(shown)},
          {"boot_call_ms_median", bench::median_of(boot)},
          {"render_ms_median", bench::median_of(render)},
          {"render_ms", render},
          {"web_engine_cpu_share_median", bench::median_of(cpu)},
          {"web_engine_kib_median", bench::median_of(web)}};
}

}  // namespace
}  // namespace launcher

int main(int argc, char** argv) {
  using namespace launcher;
  fs::path binary;
  fs::path page_file;
  int runs = 3;
  int limit_s = 120;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    const std::string value = argv[i + 1];
    if (arg == "--launcher") binary = fs::absolute(value);
    else if (arg == "--page") page_file = value;
    else if (arg == "--runs") runs = std::max(1, std::stoi(value));
    else if (arg == "--limit-s") limit_s = std::max(1, std::stoi(value));
  }
  if (binary.empty() || page_file.empty()) {
    std::fprintf(stderr, "usage: gui_feed_render --launcher PATH --page FILE [--runs N] [--limit-s S]\n");
    return 2;
  }
  testing::XServer x;
  if (!x.connected()) {
    std::fprintf(stderr, "no X server\n");
    return 1;
  }
  std::string page = testing::read_file(page_file);
  const auto body_end = page.rfind("</body>");
  page.insert(body_end == std::string::npos ? page.size() : body_end, kReport);

  testing::TestServer server;
  server.put("/normal/news.json", bench::friendly_news_feed().dump());
  server.put("/normal/changelog.json", bench::friendly_changelog_feed().dump());
  server.put("/worst/news.json", worst_news().dump());
  server.put("/worst/changelog.json", worst_changelog().dump());

  std::vector<RunResult> normal;
  std::vector<RunResult> worst;
  for (int run = 0; run < runs; ++run) {
    normal.push_back(run_once(binary, page, server, "normal", std::chrono::seconds(limit_s), x));
    worst.push_back(run_once(binary, page, server, "worst", std::chrono::seconds(limit_s), x));
  }
  json result = {{"bench", "feed render"}, {"normal", summary(normal)}, {"worst", summary(worst)}};
  const double normal_ms = result["normal"]["render_ms_median"];
  const double worst_ms = result["worst"]["render_ms_median"];
  result["worst_over_normal"] = normal_ms > 0 && result["worst"]["rendered"] == runs ? worst_ms / normal_ms : 0;
  std::printf("%s\n", result.dump().c_str());
  return 0;
}
