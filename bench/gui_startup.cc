// Time from starting a program to its window being on the screen, for the
// launcher (with its feeds answered: it asks for them before it creates the
// window) and for a peer run alternately in the same session. Runs under an
// X server (bench/run_gui_bench.sh).
//
//   gui_startup --runs N --launcher PATH --title TITLE --config CONFIG.toml
//               --peer PATH --peer-args "PAGE TITLE" --peer-title TITLE
//
// Each run starts the program in a fresh folder (CONFIG.toml copied in as
// config.toml for the launcher), waits until the window titled TITLE is
// viewable, then asks it to close and waits for it to end. Prints one JSON
// line with the medians (ms) and their ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/launcher_run.h"
#include "support/temp_dir.h"
#include "support/x11_window.h"
#include "window_bench.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Program {
  fs::path binary;
  std::vector<std::string> args;
  std::string title;
  fs::path config;  // empty: none
};

// Milliseconds to a viewable window; negative when it never came.
double time_to_window(testing::XServer& x, const Program& program) {
  testing::TempDir root;
  if (!program.config.empty()) {
    fs::create_directories(root.path() / "work");
    fs::copy_file(program.config, root.path() / "work/config.toml");
  }
  const auto started = Clock::now();
  testing::LauncherRun run({.binary = program.binary, .root = root.path(), .args = program.args, .env = {}});
  if (!run.started()) return -1;
  const auto deadline = started + std::chrono::seconds(60);
  std::optional<unsigned long> window;
  while (Clock::now() < deadline) {
    if (!window) window = x.find_window(program.title);
    if (window && x.is_viewable(*window)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  if (!window || !x.is_viewable(*window)) return -1;
  x.request_close(*window);
  (void)run.wait_for_exit(std::chrono::seconds(30));
  return ms;
}

}  // namespace
}  // namespace launcher

int main(int argc, char** argv) {
  using namespace launcher;
  int runs = 5;
  Program launcher_program;
  Program peer;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    const std::string value = argv[i + 1];
    if (arg == "--runs") runs = std::stoi(value);
    else if (arg == "--launcher") launcher_program.binary = value;
    else if (arg == "--title") launcher_program.title = value;
    else if (arg == "--config") launcher_program.config = value;
    else if (arg == "--peer") peer.binary = value;
    else if (arg == "--peer-title") peer.title = value;
    else if (arg == "--peer-args") {
      std::istringstream words(value);
      for (std::string word; words >> word;) peer.args.push_back(word);
    }
  }
  testing::XServer x;
  if (!x.connected()) {
    std::fprintf(stderr, "no X server\n");
    return 1;
  }
  std::vector<double> launcher_ms;
  std::vector<double> peer_ms;
  for (int run = 0; run < runs; ++run) {
    launcher_ms.push_back(time_to_window(x, launcher_program));
    peer_ms.push_back(time_to_window(x, peer));
  }
  const double launcher_median = bench::median_of(launcher_ms);
  const double peer_median = bench::median_of(peer_ms);
  const nlohmann::json result = {{"runs", runs},
                                 {"launcher_ms", launcher_ms},
                                 {"peer_ms", peer_ms},
                                 {"launcher_median_ms", launcher_median},
                                 {"peer_median_ms", peer_median},
                                 {"ratio", peer_median > 0 ? launcher_median / peer_median : 0}};
  std::printf("%s\n", result.dump().c_str());
  return 0;
}
