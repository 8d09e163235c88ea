// Runs the built launcher as a child process in a temporary folder and checks
// what it prints, writes and returns.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/log_line.h"
#include "support/temp_dir.h"

extern char** environ;

namespace launcher {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string shell_quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

class LauncherProcessTest : public ::testing::Test {
 protected:
  LauncherProcessTest() {
    for (const char* sub : {"work", "appdata", "localappdata", "tmp", "home"}) fs::create_directories(root_.path() / sub);
  }

  [[nodiscard]] fs::path work() const { return root_.path() / "work"; }

  // Where the launcher's standard output and error go: files the test reads,
  // or a pipe that nobody reads any more.
  enum class Streams { Files, OutputToGonePipe, BothToGonePipe };

  Outcome run(const std::vector<std::string>& args, const fs::path& binary = LAUNCHER_BINARY,
              Streams streams = Streams::Files) const {
    std::string out_target = ">" + shell_quote(out_path().string());
    std::string err_target = "2>" + shell_quote(err_path().string());
    int gone_pipe[2] = {-1, -1};
    if (streams != Streams::Files) {
      // The reader's end is closed before the launcher starts: every write
      // to the other end fails as it does after `launcher | head` has quit.
      EXPECT_EQ(::pipe(gone_pipe), 0);
      ::close(gone_pipe[0]);
      out_target = fmt::format(">&{}", gone_pipe[1]);
      if (streams == Streams::BothToGonePipe) err_target = fmt::format("2>&{}", gone_pipe[1]);
    }
    const int status = std::system(command_for(args, binary, out_target, err_target).c_str());
    if (gone_pipe[1] >= 0) ::close(gone_pipe[1]);
    Outcome outcome;
    if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
    outcome.out = read_file(out_path());
    outcome.err = read_file(err_path());
    return outcome;
  }

  // Starts the launcher without waiting for it; the shell is replaced by it.
  [[nodiscard]] pid_t start(const std::vector<std::string>& args) const {
    const std::string command = command_for(args, LAUNCHER_BINARY, ">" + shell_quote(out_path().string()),
                                            "2>" + shell_quote(err_path().string()));
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
    return pid;
  }

  [[nodiscard]] fs::path out_path() const { return root_.path() / "stdout.txt"; }
  [[nodiscard]] fs::path err_path() const { return root_.path() / "stderr.txt"; }

  std::string command_for(const std::vector<std::string>& args, const fs::path& binary,
                          const std::string& out_target, const std::string& err_target) const {
    std::string command = "cd " + shell_quote(work().string()) + " && exec env -u LC_ALL -u LC_MESSAGES";
    // No display and no session bus: nothing outside the test's folder is
    // reached, and start-up ends at the window, which cannot open.
    command += " -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u XDG_RUNTIME_DIR LANG=C.UTF-8";
    // Per-user files and the temporary folder stay inside the test's folder.
    command += " APPDATA=" + shell_quote((root_.path() / "appdata").string());
    command += " LOCALAPPDATA=" + shell_quote((root_.path() / "localappdata").string());
    command += " TMPDIR=" + shell_quote((root_.path() / "tmp").string());
    command += " HOME=" + shell_quote((root_.path() / "home").string());
    command += " XDG_CONFIG_HOME=" + shell_quote((root_.path() / "home/.config").string());
    command += " XDG_DATA_HOME=" + shell_quote((root_.path() / "home/.local/share").string());
    command += " " + shell_quote(binary.string());
    for (const auto& arg : args) command += " " + shell_quote(arg);
    command += " " + out_target + " " + err_target + " </dev/null";
    return command;
  }

  testing::TempDir root_;
};

void expect_log_lines(const std::string& text) {
  for (const auto& line : lines_of(text)) {
    const auto parsed = testing::parse_log_line(line);
    ASSERT_TRUE(parsed) << line;
    if (parsed->level == "DEBUG") {
      EXPECT_TRUE(parsed->target.starts_with("Launcher")) << line;
    }
  }
}

constexpr const char* kNoDisplay = "Не удалось открыть окно: дисплей не задан (нет DISPLAY и WAYLAND_DISPLAY)";

// The only line of `text`, as a log line of `level` with `message`.
void expect_single_log_line(const std::string& text, const char* level, const std::string& message) {
  const auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), 1u) << text;
  ASSERT_TRUE(text.ends_with("\n"));
  const auto parsed = testing::parse_log_line(lines[0]);
  ASSERT_TRUE(parsed) << text;
  EXPECT_EQ(parsed->level, level);
  EXPECT_EQ(parsed->message, message);
}

// Start-up reached the window, which found no display: the only error.
void expect_ended_at_the_window(const std::string& err, const fs::path& work) {
  expect_single_log_line(err, "ERROR", std::string("КРИТИЧЕСКАЯ ОШИБКА: ") + kNoDisplay);
  EXPECT_EQ(read_file(work / "fatal_error.txt"), kNoDisplay);
}

// Standard error up to the line with the window's error.
std::string before_window_error(const std::string& err) {
  const std::size_t at = err.find("КРИТИЧЕСКАЯ ОШИБКА: ");
  if (at == std::string::npos) return err;
  const std::size_t line_start = err.rfind('\n', at);
  return line_start == std::string::npos ? std::string() : err.substr(0, line_start + 1);
}

TEST_F(LauncherProcessTest, WithoutConfigRunsEveryStepQuietlyOnStandardError) {
  const Outcome outcome = run({});
  EXPECT_EQ(outcome.exit_code, 0);
  expect_ended_at_the_window(outcome.err, work());
  expect_log_lines(outcome.out);
  const auto lines = lines_of(outcome.out);
  ASSERT_FALSE(lines.empty());
  expect_single_log_line(lines.front() + "\n", "INFO", "Апдейтер запущен...");
  std::size_t at = 0;
  for (const char* step : {"Загрузка конфига...", "Сборка GUI (WebView)...", "Запуск фоновых задач...",
                           "Запуск окна WebView..."}) {
    at = outcome.out.find(std::string("[INFO] ") + step + "\n", at);
    EXPECT_NE(at, std::string::npos) << step;
  }
  EXPECT_FALSE(fs::exists(work() / "panic.txt"));
  // Start-up never writes the settings file.
  EXPECT_TRUE(fs::is_empty(root_.path() / "appdata"));
}

TEST_F(LauncherProcessTest, BrokenConfigPrintsOneLineStraightToStandardError) {
  for (const char* content : {"[server\nupdate_server_url = 1\n", ""}) {
    std::ofstream(work() / "config.toml") << content;
    const Outcome outcome = run({});
    EXPECT_EQ(outcome.exit_code, 0);
    // No time and no level: the line does not come through the logger.
    const std::string err = before_window_error(outcome.err);
    EXPECT_TRUE(err.starts_with("Не удалось разобрать config.toml: ")) << err;
    EXPECT_TRUE(err.ends_with(". Используем встроенный конфиг.\n")) << err;
    EXPECT_EQ(err.find("Не удалось", 1), std::string::npos) << err;
    EXPECT_NE(outcome.out.find("Запуск окна WebView..."), std::string::npos);
  }
}

// 100 KB of one key with 50,000 dotted parts, or of one table header as long.
std::string deep_toml(bool header) {
  std::string parts;
  for (int i = 0; i < 50'000; ++i) parts += "a.";
  return header ? "[" + parts + "a]\n" : parts + "a = 1\n";
}

TEST_F(LauncherProcessTest, DeeplyNestedConfigAndSettingsFallBackToTheirDefaults) {
  for (const bool header : {false, true}) {
    SCOPED_TRACE(header ? "table header" : "dotted key");
    std::ofstream(work() / "config.toml") << deep_toml(header);
    fs::create_directories(root_.path() / "appdata/DovrikLauncher");
    std::ofstream(root_.path() / "appdata/DovrikLauncher/launcher_settings.toml") << deep_toml(!header);
    const Outcome outcome = run({});
    EXPECT_EQ(outcome.exit_code, 0);
    const std::string err = before_window_error(outcome.err);
    EXPECT_TRUE(err.starts_with("Не удалось разобрать config.toml: TOML parse error at line 1, column "))
        << err.substr(0, 300);
    EXPECT_TRUE(err.ends_with(
        "\nnested too deeply: more than 128 levels of tables, arrays and dotted keys. Используем встроенный конфиг.\n"))
        << err.substr(0, 300);
    EXPECT_NE(outcome.out.find("[INFO] Запуск окна WebView...\n"), std::string::npos) << outcome.out;
  }
}

TEST_F(LauncherProcessTest, DeeplyNestedPreviewFileIsAnInvalidPreview) {
  std::ofstream(work() / "deep.toml") << deep_toml(true);
  const Outcome outcome = run({"--preview", "deep.toml"});
  EXPECT_EQ(outcome.exit_code, 0);
  const std::string text = read_file(work() / "fatal_error.txt");
  EXPECT_TRUE(text.starts_with("Некорректный TOML предпросмотра (deep.toml): TOML parse error at line 1")) << text;
  EXPECT_TRUE(text.ends_with("nested too deeply: more than 128 levels of tables, arrays and dotted keys")) << text;
}

TEST_F(LauncherProcessTest, ConfigFolderCannotBeRead) {
  fs::create_directory(work() / "config.toml");
  const Outcome outcome = run({});
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(before_window_error(outcome.err),
            "Не удалось прочитать config.toml: Is a directory. Используем встроенный конфиг.\n");
}

TEST_F(LauncherProcessTest, MissingPreviewFileIsAFatalErrorWithExitCodeZero) {
  std::ofstream(work() / "fatal_error.txt") << "an older, much longer error text from an earlier run";
  const Outcome outcome = run({"--preview", "missing.toml"});
  EXPECT_EQ(outcome.exit_code, 0);
  expect_single_log_line(outcome.err, "ERROR", "КРИТИЧЕСКАЯ ОШИБКА: No such file or directory");
  EXPECT_EQ(read_file(work() / "fatal_error.txt"), "No such file or directory");
  expect_log_lines(outcome.out);
  const auto lines = lines_of(outcome.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().ends_with(" [INFO] Выход.")) << lines.back();
  EXPECT_NE(outcome.out.find("[INFO] Режим предпросмотра: missing.toml\n"), std::string::npos);
  EXPECT_EQ(outcome.out.find("Загрузка конфига"), std::string::npos);
}

// A link planted under the file's name is replaced by the file; what it
// points to stays as it was.
TEST_F(LauncherProcessTest, FatalErrorFileIsNeverWrittenThroughALink) {
  const fs::path victim = root_.path() / "victim.txt";
  std::ofstream(victim) << "precious";
  fs::create_symlink(victim, work() / "fatal_error.txt");
  const Outcome outcome = run({"--preview", "missing.toml"});
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_FALSE(fs::is_symlink(work() / "fatal_error.txt"));
  EXPECT_EQ(read_file(work() / "fatal_error.txt"), "No such file or directory");
  EXPECT_EQ(read_file(victim), "precious");
}

TEST_F(LauncherProcessTest, InvalidPreviewFileNamesItsPath) {
  std::ofstream(work() / "bad.toml") << "project_name = [\n";
  const Outcome outcome = run({"--preview", "bad.toml"});
  EXPECT_EQ(outcome.exit_code, 0);
  const std::string text = read_file(work() / "fatal_error.txt");
  EXPECT_TRUE(text.starts_with("Некорректный TOML предпросмотра (bad.toml): ")) << text;
  EXPECT_NE(outcome.err.find("КРИТИЧЕСКАЯ ОШИБКА: Некорректный TOML предпросмотра (bad.toml): "), std::string::npos);
}

TEST_F(LauncherProcessTest, ValidPreviewRunsToTheEnd) {
  std::ofstream(work() / "p.toml") << "background_image_path = \"   \"\nproject_name = \"Предпросмотр\"\n";
  const Outcome outcome = run({"--preview", "p.toml", "extra"});
  EXPECT_EQ(outcome.exit_code, 0);
  expect_ended_at_the_window(outcome.err, work());
  EXPECT_NE(outcome.out.find("[INFO] Режим предпросмотра: p.toml\n"), std::string::npos);
  EXPECT_NE(outcome.out.find("[INFO] Запуск окна WebView...\n"), std::string::npos);
}

TEST_F(LauncherProcessTest, OutputToAPipeWhoseReaderHasGoneIsDropped) {
  // The launcher must ignore the signal itself; it would inherit an ignored
  // one from this process and hide the fault.
  std::signal(SIGPIPE, SIG_DFL);
  std::ofstream(work() / "config.toml") << "[updater\n";
  for (const auto streams : {Streams::OutputToGonePipe, Streams::BothToGonePipe}) {
    SCOPED_TRACE(streams == Streams::OutputToGonePipe ? "standard output" : "both streams");
    fs::remove(root_.path() / "stderr.txt");
    fs::remove(work() / "fatal_error.txt");

    // A start-up that runs through, and one that ends with a fatal error.
    const Outcome normal = run({}, LAUNCHER_BINARY, streams);
    EXPECT_EQ(normal.exit_code, 0);
    const Outcome fatal = run({"--preview", "missing.toml"}, LAUNCHER_BINARY, streams);
    EXPECT_EQ(fatal.exit_code, 0);
    EXPECT_EQ(read_file(work() / "fatal_error.txt"), "No such file or directory");
    if (streams == Streams::OutputToGonePipe) {
      // Standard error is untouched: the configuration line, the fatal line.
      EXPECT_TRUE(normal.err.starts_with("Не удалось разобрать config.toml: ")) << normal.err;
      expect_single_log_line(fatal.err, "ERROR", "КРИТИЧЕСКАЯ ОШИБКА: No such file or directory");
    }
  }
}

TEST_F(LauncherProcessTest, StagingFilesOfAnEarlierUpdateAreRemoved) {
  const fs::path bin = root_.path() / "bin";
  fs::create_directories(bin);
  const fs::path copy = bin / "launcher";
  fs::copy_file(LAUNCHER_BINARY, copy);
  std::ofstream(bin / "launcher_update.download.exe") << "half-downloaded build";
  std::ofstream(root_.path() / "tmp" / "launcher_update_new.exe") << "new build";

  const Outcome outcome = run({}, copy);
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_FALSE(fs::exists(bin / "launcher_update.download.exe"));
  EXPECT_FALSE(fs::exists(root_.path() / "tmp" / "launcher_update_new.exe"));
  const std::string staged = (fs::canonical(bin) / "launcher_update.download.exe").string();
  EXPECT_NE(outcome.out.find("[INFO] Удалён стейджинг обновления " + staged + "\n"), std::string::npos)
      << outcome.out;
  expect_ended_at_the_window(outcome.err, work());
}

// Polls until `ready` holds or the launcher `pid` has ended by itself (then
// `ready` is asked once more). The limit trips only on a hang.
template <class Ready>
bool wait_until(pid_t pid, Ready ready, bool& ended) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  for (;;) {
    if (ready()) return true;
    int status = 0;
    if (!ended && ::waitpid(pid, &status, WNOHANG) == pid) ended = true;
    if (ended) return ready();
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Ends a launcher started by start() that may still be running (once the
// window exists it runs until the window closes).
void stop(pid_t pid, bool ended) {
  if (ended) return;
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// Lets the launcher `pid` run until it has passed start-up and a moment more,
// then ends it; gives back its output.
std::string run_past_startup(const fs::path& out_path, pid_t pid) {
  bool ended = false;
  const bool reached = wait_until(
      pid, [&] { return read_file(out_path).find("Запуск окна WebView...") != std::string::npos; }, ended);
  EXPECT_TRUE(reached) << read_file(out_path);
  // The shortcut thread starts long before the window; this pause only gives
  // a wrong shortcut the time to show itself.
  const auto pause_end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int status = 0;
  while (!ended && std::chrono::steady_clock::now() < pause_end) {
    if (::waitpid(pid, &status, WNOHANG) == pid) ended = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop(pid, ended);
  return read_file(out_path);
}

// A config.toml that is a link to a device, one that blocks every read
// (/dev/ptmx) or one that never ends (/dev/zero), is refused at once:
// start-up goes on with the built-in configuration up to the window.
TEST_F(LauncherProcessTest, ConfigThatIsADeviceIsRefusedAtOnce) {
  for (const char* device : {"/dev/ptmx", "/dev/zero"}) {
    SCOPED_TRACE(device);
    fs::remove(work() / "config.toml");
    fs::create_symlink(device, work() / "config.toml");
    const pid_t pid = start({});
    ASSERT_GT(pid, 0);
    bool ended = false;
    const bool reached = wait_until(
        pid, [&] { return read_file(out_path()).find("Запуск окна WebView...") != std::string::npos; }, ended);
    stop(pid, ended);
    EXPECT_TRUE(reached) << "start-up stopped at: " << read_file(out_path());
    EXPECT_EQ(before_window_error(read_file(err_path())),
              "Не удалось прочитать config.toml: not a regular file. Используем встроенный конфиг.\n");
  }
}

TEST_F(LauncherProcessTest, NormalStartMakesTheDesktopEntryOncePreviewMakesNone) {
  const fs::path desktop = root_.path() / "home/Desktop";
  const fs::path entry = desktop / "launcher.desktop";
  const fs::path icon = root_.path() / "appdata/DovrikLauncher/launcher_logo.png";
  fs::create_directories(desktop);

  std::ofstream(work() / "p.toml") << "project_name = \"Предпросмотр\"\n";
  pid_t pid = start({"--preview", "p.toml"});
  ASSERT_GT(pid, 0);
  run_past_startup(out_path(), pid);
  EXPECT_TRUE(fs::is_empty(desktop));
  EXPECT_FALSE(fs::exists(icon));

  pid = start({});
  ASSERT_GT(pid, 0);
  bool ended = false;
  const bool appeared = wait_until(pid, [&] { return fs::exists(entry); }, ended);
  stop(pid, ended);
  ASSERT_TRUE(appeared) << read_file(out_path());
  const std::string program = fs::canonical(LAUNCHER_BINARY).string();
  const std::string text = read_file(entry);
  EXPECT_NE(text.find("\nName=launcher\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nExec=\"" + program + "\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nIcon=" + icon.string() + "\n"), std::string::npos) << text;
  EXPECT_TRUE(read_file(icon).starts_with("\x89PNG\r\n\x1a\n"));
  EXPECT_EQ(read_file(out_path()).find("ярлык на рабочем столе"), std::string::npos) << read_file(out_path());

  // The player's own edits survive the next start.
  std::ofstream(entry, std::ios::app) << "X-Edited-By-Player=true\n";
  const auto written = fs::last_write_time(entry);
  pid = start({});
  ASSERT_GT(pid, 0);
  const std::string out = run_past_startup(out_path(), pid);
  EXPECT_EQ(read_file(entry), text + "X-Edited-By-Player=true\n");
  EXPECT_EQ(fs::last_write_time(entry), written);
  EXPECT_EQ(out.find("ярлык на рабочем столе"), std::string::npos) << out;
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(desktop)) names.push_back(item.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"launcher.desktop"});
}

}  // namespace
}  // namespace launcher
