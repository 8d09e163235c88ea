// The demo's whole road without a person (scripts/demo without a display):
// the demo launcher under Xvfb against the demo source, driven with real
// clicks found on real screenshots, one screenshot kept for every step.
//
//   first start:  the self-update offer over the page with its unread
//                 badges; put off ("Later": a click beside the dialog); the
//                 details panel; "Update game" with per-file progress and
//                 speed; the game folder checked against the signed
//                 manifest; the journal; "Play" starts the stand-in client;
//                 the window closed.
//   next start:   the same build offers its update again; "Update launcher"
//                 replaces the executable and restarts; the restarted
//                 process is the offered build, offers nothing, and closes.
//
// Usage: demo_road_xvfb SOURCE_DIR PLAYER_DIR ARTEFACTS_DIR VERSION OFFERED_VERSION
// SOURCE_DIR is the demo source (tools/demo_source.sh); PLAYER_DIR holds
// work/launcher (a copy of the first build) and work/config.toml, and
// becomes the launcher's home. The per-user folders (APPDATA, LOCALAPPDATA,
// XDG_*) are passed on as this program gets them. Exit code 0 when every
// step held; otherwise 1 with the step, the reason and the log.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"
#include "source_check.h"
#include "support/launcher_run.h"
#include "support/screen.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "support/x11_window.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using testing::find_page_button;
using testing::wait_for_page_button;
using testing::wait_for_page_button_box;
using testing::keep_screenshot;
using testing::PageButton;
using testing::read_file;
using testing::wait_until;
using testing::WindowPoint;
using testing::XRect;

constexpr const char* kTitle = "Dovrik Demo";

// The launcher's console: information on standard output, errors on
// standard error.
std::string log_of(const testing::LauncherRun& run) { return run.out() + run.err(); }

void pause_for(std::chrono::milliseconds time) { std::this_thread::sleep_for(time); }
constexpr auto kSettle = std::chrono::milliseconds(1200);  // animations and the next tick's patches

struct Failure {
  std::string text;
};

[[noreturn]] void fail(const std::string& text) { throw Failure{text}; }

const auto kStarted = std::chrono::steady_clock::now();

void step(const std::string& text) {
  const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - kStarted).count();
  std::printf("demo: %5.1f s  %s\n", elapsed, text.c_str());
  std::fflush(stdout);
}

void check(bool holds, const std::string& text) {
  if (!holds) fail(text);
}

// The launcher's process restarted by its self-update: started by the
// process it replaces, then handed to this program, which is the subreaper of
// everything the launcher starts.
class AdoptedProcess {
 public:
  explicit AdoptedProcess(pid_t pid) : pid_(pid) {}
  AdoptedProcess(const AdoptedProcess&) = delete;
  AdoptedProcess& operator=(const AdoptedProcess&) = delete;
  ~AdoptedProcess() {
    if (exit_code_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] std::optional<int> wait_for_exit(std::chrono::milliseconds limit) {
    wait_until(
        [&] {
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
          exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          return true;
        },
        limit);
    return exit_code_;
  }

 private:
  pid_t pid_;
  std::optional<int> exit_code_;
};

// A child of this program, other than `not_this`, running `binary`.
std::optional<pid_t> child_running(const fs::path& binary, pid_t not_this) {
  std::error_code error;
  const fs::path wanted = fs::canonical(binary, error);
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == not_this) continue;
    // "PID (COMM) STATE PPID ...": the parent follows the last ")".
    const std::string stat = read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long parent = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &parent) != 2) continue;
    if (parent != ::getpid() || state == 'Z') continue;
    std::error_code link_error;
    if (fs::read_symlink(entry.path() / "exe", link_error) == wanted) return pid;
  }
  return std::nullopt;
}

class Road {
 public:
  Road(fs::path source, fs::path player, fs::path artefacts, std::string version, std::string offered)
      : source_(std::move(source)),
        player_(std::move(player)),
        artefacts_(std::move(artefacts)),
        version_(std::move(version)),
        offered_(std::move(offered)),
        binary_(player_ / "work/launcher"),
        game_(source_ / "game") {}

  void first_start() {
    step(fmt::format("first start of build {} ({})", version_, binary_.string()));
    start();
    testing::LauncherRun* run = run_.get();
    const auto window = shown_window(*run);
    wait_for_log(*run, fmt::format("Предлагаю обновление до версии {} ", offered_), "the self-update offer");
    wait_for_log(*run, "[INFO] Выбран сервер: ", "the choice of the update source");
    pause_for(kSettle);
    screenshot("demo-1-offer", "the self-update offer over the page with its unread badges");
    check(wait_for_page_button(PageButton::DialogPrimary, rect_).has_value(), "no offer dialog in demo-1-offer.png");

    // "Later": the page takes a click beside the dialog for it.
    click(window, {rect_.width / 2, 12}, "beside the offer dialog");
    check(wait_until([&] { return !find_page_button(PageButton::DialogPrimary, rect_); }, std::chrono::seconds(20)),
          "the offer dialog stayed after a click beside it");
    pause_for(kSettle);
    screenshot("demo-2-page", "the page: news and changelog badges, featured servers with countdowns");

    const auto update = wait_for_page_button_box(PageButton::UpdateGame, rect_);
    check(update.has_value(), "no \"Update game\" button in demo-2-page.png");
    const auto play = wait_for_page_button_box(PageButton::Play, rect_);
    check(play.has_value(), "no \"Play\" button in demo-2-page.png");
    // "Details" sits between the two.
    click(window, {(update->x + update->width + play->x) / 2, update->y + update->height / 2}, "Details");
    pause_for(std::chrono::milliseconds(500));
    click(window, centre(*update), "Update game");
    check(wait_until([&] { return fs::exists(game_); }), "the game folder did not appear after \"Update game\"\n" +
                                                             log_of(*run));
    pause_for(std::chrono::milliseconds(1500));
    screenshot("demo-3-downloading", "per-file progress and speed while the game downloads");

    wait_for_log(*run, "Обновление завершено успешно", "the end of the update");
    const std::string key(trim_unicode_whitespace(read_file(source_ / "keys/demo.pub")));
    const auto report = publish::check_installed(source_ / "updates", key, game_);
    check(report.has_value(), "the installed game could not be checked: " + (report ? "" : report.error()));
    std::string faults;
    for (const auto& fault : report->faults) faults += "\n  " + fault;
    check(report->faults.empty(), "the game folder differs from the manifest:" + faults);
    check(report->signature_checked, "the manifest's signature was not checked");
    step(fmt::format("the game folder holds all {} files of manifest {} (sizes and SHA-256 checked)", report->files,
                     report->version));

    // The journal: the last row of the details panel, just above the
    // bottom bar with "Play".
    click(window, {play->x + play->width - 200, play->y - 62}, "Operation log");
    pause_for(kSettle);
    screenshot("demo-4-installed", "the update complete, the journal open");

    const auto play_now = wait_for_page_button(PageButton::Play, rect_);
    check(play_now.has_value(), "no \"Play\" button in demo-4-installed.png");
    click(window, *play_now, "Play");
    const fs::path mark = game_ / "qx_started.txt";
    check(wait_until([&] {
            if (run->err().find("Не удалось запустить клиент") != std::string::npos) return true;
            return fs::exists(mark);
          }),
          "the stand-in client did not start (no " + mark.string() + ")\n" + log_of(*run));
    check(fs::exists(mark), "the game start failed\n" + log_of(*run));
    step("the stand-in client ran: " + mark.string());
    pause_for(kSettle);
    screenshot("demo-5-play", "\"Play\" started the stand-in client");

    x_.request_close(window);
    const auto code = run->wait_for_exit(testing::kHangLimit);
    check(code == 0, fmt::format("the launcher did not end with 0 after its window was closed ({})",
                                 code ? std::to_string(*code) : "still running"));
    keep_log(*run, "demo-log-first-start.txt");
    check(run->out().find("[INFO] Запуск игры: ") != std::string::npos, "the log does not tell the game start");
    check_quiet_log(*run);
  }

  void next_start() {
    step(fmt::format("next start of build {}: the offer again", version_));
    start();
    testing::LauncherRun* run = run_.get();
    const auto window = shown_window(*run);
    wait_for_log(*run, fmt::format("Предлагаю обновление до версии {} ", offered_), "the self-update offer");
    pause_for(kSettle);
    screenshot("demo-6-offer-again", "the offer comes back at the next start");
    const auto accept = wait_for_page_button(PageButton::DialogPrimary, rect_);
    check(accept.has_value(), "no offer dialog in demo-6-offer-again.png");
    click(window, *accept, "Update launcher");

    const auto code = run->wait_for_exit(testing::kHangLimit);
    check(code == 0, fmt::format("build {} did not end with 0 after starting its update ({})\n{}", version_,
                                 code ? std::to_string(*code) : "still running", log_of(*run)));
    check(read_file(binary_) == read_file(source_ / "updates/updater/Launcher.exe"),
          binary_.string() + " is not the offered build after the self-update");
    step(fmt::format("{} now holds build {}", binary_.string(), offered_));

    std::optional<pid_t> restarted;
    check(wait_until([&] { return (restarted = child_running(binary_, run->pid())).has_value(); }),
          "no restarted launcher process\n" + log_of(*run));
    AdoptedProcess next(*restarted);
    step(fmt::format("restarted as process {}", next.pid()));
    const auto next_window = shown_window(*run);
    wait_for_log(*run, fmt::format("Обновление апдейтера не требуется (версия {} актуальна)", offered_),
                 "the restarted build's update check");
    const std::string log = run->out();
    const auto restart_at = log.find(fmt::format("Проверка обновления апдейтера: текущая версия {}", offered_));
    check(restart_at != std::string::npos, "the restarted process does not report version " + offered_);
    check(log.find("Предлагаю обновление", restart_at) == std::string::npos, "the restarted build offers an update");
    pause_for(kSettle);
    screenshot("demo-7-second-build", "build " + offered_ + " after the restart: no offer");
    check(!find_page_button(PageButton::DialogPrimary, rect_), "a dialog covers build " + offered_ + "'s page");
    step(fmt::format("the restarted process is build {} and offers nothing", offered_));

    x_.request_close(next_window);
    const auto next_code = next.wait_for_exit(testing::kHangLimit);
    check(next_code == 0, fmt::format("build {} did not end with 0 after its window was closed ({})", offered_,
                                      next_code ? std::to_string(*next_code) : "still running"));
    keep_log(*run, "demo-log-next-start.txt");
    check_quiet_log(*run);
  }

  [[nodiscard]] bool connected() const { return x_.connected(); }

 private:
  void start() {
    std::map<std::string, std::string> env;
    for (const char* name : {"APPDATA", "LOCALAPPDATA", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                             "XDG_STATE_HOME"}) {
      if (const char* value = std::getenv(name)) env[name] = value;
    }
    run_.reset();
    run_ = std::make_unique<testing::LauncherRun>(
        testing::LauncherRun::Options{.binary = binary_, .root = player_, .args = {}, .env = env});
    check(run_->started(), "the launcher did not start: " + binary_.string());
  }

  unsigned long shown_window(const testing::LauncherRun& run) {
    const auto window = x_.wait_for_window(kTitle, testing::kHangLimit);
    check(window.has_value(), "no launcher window\n" + log_of(run));
    check(wait_until([&] { return x_.is_viewable(*window); }), "the launcher window was never shown\n" + log_of(run));
    rect_ = x_.rect(*window);
    return *window;
  }

  void wait_for_log(const testing::LauncherRun& run, const std::string& text, const std::string& what) {
    const bool seen = wait_until([&] {
      if (run.err().find("Ошибка обновления") != std::string::npos) fail("the update failed\n" + log_of(run));
      return run.out().find(text) != std::string::npos;
    });
    check(seen, "the log never showed " + what + " (\"" + text + "\")\n" + log_of(run));
  }

  // Nothing on the road is a tolerated failure: no warning, no error.
  static void check_quiet_log(const testing::LauncherRun& run) {
    std::string noisy;
    std::istringstream lines(log_of(run));
    for (std::string line; std::getline(lines, line);) {
      if (line.find("[WARN]") != std::string::npos || line.find("[ERROR]") != std::string::npos) noisy += "\n  " + line;
    }
    check(noisy.empty(), "the launcher logged warnings or errors:" + noisy);
  }

  void click(unsigned long window, WindowPoint at, const std::string& what) {
    step(fmt::format("click {} at {},{}", what, at.x, at.y));
    check(testing::click_in_window(window, at), "xdotool could not click " + what);
  }

  void screenshot(const std::string& name, const std::string& what) {
    keep_screenshot(name);
    step(fmt::format("screenshot {}: {}", (artefacts_ / (name + ".png")).string(), what));
  }

  void keep_log(const testing::LauncherRun& run, const std::string& name) {
    std::ofstream(artefacts_ / name, std::ios::binary) << log_of(run);
  }

  static WindowPoint centre(const XRect& box) { return {box.x + box.width / 2, box.y + box.height / 2}; }


 public:
  // Keeps the log of the start under way as NAME.
  void keep_current_log(const std::string& name) {
    if (run_) keep_log(*run_, name);
  }

 private:
  fs::path source_, player_, artefacts_;
  std::string version_, offered_;
  fs::path binary_, game_;
  testing::XServer x_;
  XRect rect_;
  // The start under way; ended (killed when still running) with the next
  // start or with the road.
  std::unique_ptr<testing::LauncherRun> run_;
};

}  // namespace
}  // namespace launcher

int main(int argc, char** argv) {
  using namespace launcher;
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s SOURCE_DIR PLAYER_DIR ARTEFACTS_DIR VERSION OFFERED_VERSION\n", argv[0]);
    return 2;
  }
  // The launcher's restart and the game client are started detached: as the
  // subreaper this program becomes their parent and can wait for them.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::filesystem::create_directories(argv[3]);
  ::setenv("LAUNCHER_TEST_ARTEFACTS", argv[3], 1);
  Road road(argv[1], argv[2], argv[3], argv[4], argv[5]);
  if (!road.connected()) {
    std::fprintf(stderr, "demo: FAILED: no X display\n");
    return 1;
  }
  try {
    road.first_start();
    road.next_start();
  } catch (const Failure& failure) {
    std::fprintf(stderr, "demo: FAILED: %s\n", failure.text.c_str());
    road.keep_current_log("demo-log-failed.txt");
    return 1;
  }
  step("the whole road held");
  return 0;
}
