// Runs one update job the way the launcher does, without a window: the
// controller task started as start-up starts it, a StartCheck sent through
// its command channel, every event it sends printed on standard output one
// line each ("MS<tab>TAG<tab>FIELD...", MS the milliseconds since the
// driver started), until the event that ends the job. The
// reliability tests kill it at random moments and look at the game folder.
//
//   update_driver --source S --game DIR [--key HEX] [--full] [--parallel N]
//                 [--read-timeout SEC] [--mirror URL]...
//
// Exit code 0 after PatchComplete, 1 after UpdateFailed or MirrorFailed, 3
// after UpdateCancelled, 2 for a usage error. The per-user files (the
// file-state cache) go where APPDATA / LOCALAPPDATA point.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "controller_run.h"
#include "core/runtime.h"
#include "update/controller.h"

namespace {

using launcher::GuiEvent;
using launcher::testing::UpdateSetup;

constexpr std::string_view kUsage =
    "usage: update_driver --source S --game DIR [--key HEX] [--full] [--parallel N] [--read-timeout SEC] "
    "[--mirror URL]...";

// One field of an event line: tabs and line breaks become blanks.
std::string field(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

// The event as one line; empty for the per-chunk events nobody reads.
std::string event_line(const GuiEvent& event) {
  if (const auto* e = event.get_if<GuiEvent::StatusText>()) return "StatusText\t" + field(e->text);
  if (const auto* e = event.get_if<GuiEvent::Progress>()) {
    return fmt::format("Progress\t{:.1f}\t{:.1f}", e->file_percent, e->total_percent);
  }
  if (const auto* e = event.get_if<GuiEvent::LogLine>()) return "LogLine\t" + field(e->text);
  if (const auto* e = event.get_if<GuiEvent::FileStarted>()) return "FileStarted\t" + field(e->path);
  if (const auto* e = event.get_if<GuiEvent::FileFinished>()) return "FileFinished\t" + field(e->path);
  if (const auto* e = event.get_if<GuiEvent::FilesCount>()) return fmt::format("FilesCount\t{}\t{}", e->done, e->total);
  if (const auto* e = event.get_if<GuiEvent::UpdateFailed>()) return "UpdateFailed\t" + field(e->error);
  if (event.get_if<GuiEvent::PatchComplete>()) return "PatchComplete";
  if (event.get_if<GuiEvent::UpdateCancelled>()) return "UpdateCancelled";
  if (const auto* e = event.get_if<GuiEvent::MirrorFailed>()) return "MirrorFailed\t" + field(e->error);
  if (event.get_if<GuiEvent::UpdateRunning>()) return "UpdateRunning";
  if (const auto* e = event.get_if<GuiEvent::SourceReady>()) return "SourceReady\t" + field(e->source_label);
  return {};
}

struct Options {
  UpdateSetup setup;
  bool full = false;
};

bool parse_number(std::string_view text, uint64_t& out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

bool parse_options(int argc, char** argv, Options& options) {
  bool have_source = false;
  bool have_game = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--full") {
      options.full = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (arg == "--source") {
      options.setup.source = value;
      have_source = true;
    } else if (arg == "--game") {
      options.setup.game_folder = value;
      have_game = true;
    } else if (arg == "--key") {
      options.setup.public_key = value;
    } else if (arg == "--mirror") {
      options.setup.mirrors.push_back(value);
    } else if (arg == "--parallel") {
      if (!parse_number(value, options.setup.parallel)) return false;
    } else if (arg == "--read-timeout") {
      if (!parse_number(value, options.setup.read_timeout_sec)) return false;
    } else {
      return false;
    }
  }
  return have_source && have_game;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(kUsage.size()), kUsage.data());
    return 2;
  }
  // Every line reaches the file at once: a killed driver leaves whole lines.
  std::setvbuf(stdout, nullptr, _IOLBF, 1 << 16);

  const auto started = std::chrono::steady_clock::now();
  auto parts = launcher::testing::make_controller(options.setup);
  auto worker = launcher::spawn([start = std::move(parts.start)]() mutable {
    launcher::run_worker(std::move(start));
    return 0;
  });
  parts.commands.send(launcher::WorkerCommand::StartCheck{options.full});

  int code = 1;
  for (;;) {
    auto event = parts.events.receive();
    if (!event) break;  // the controller ended without a final event
    const std::string line = event_line(*event);
    if (!line.empty()) {
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
      std::printf("%lld\t%s\n", static_cast<long long>(ms), line.c_str());
    }
    if (!launcher::testing::ends_job(*event)) continue;
    code = event->get_if<GuiEvent::PatchComplete>() ? 0 : event->get_if<GuiEvent::UpdateCancelled>() ? 3 : 1;
    break;
  }
  parts.commands.send(launcher::WorkerCommand::Exit{});
  (void)worker.wait_for(std::chrono::seconds(10));
  std::fflush(stdout);
  // As the launcher does: the process ends at once, so no task still at
  // work meets torn-down global state.
  std::_Exit(code);
}
