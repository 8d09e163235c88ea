/*
 * Starts a program with posix_spawn in a folder laid out under the test's root and follows it
 * until it exits. Its environment is built from the driver's own. The constructor builds the
 * environment and arguments, sends standard input to /dev/null and standard output and error to
 * files, and runs the child in work/. wait_for_exit reaps the child and caches its code, and the
 * destructor checks that cache to decide whether to kill it. out, err and wait_for_output reread
 * the output files on each call.
 */
#include "support/launcher_run.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "support/temp_dir.h"

extern char** environ;

namespace launcher::testing {

namespace fs = std::filesystem;

LauncherRun::LauncherRun(Options options)
    : root_(std::move(options.root)), output_prefix_(std::move(options.output_prefix)) {
  fs::create_directories(work());
  fs::create_directories(home());

  std::map<std::string, std::string> env;
  // The inherited environment goes into a map keyed by name, so later steps can erase or override
  // entries and the child gets them in sorted order. An entry without '=' is dropped.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    if (equals != nullptr) env[std::string(*entry, static_cast<std::size_t>(equals - *entry))] = equals + 1;
  }
  // A player's machine: no Windows folders, a home of its own, and nothing
  // reaching the session bus or the user's own desktop.
  for (const char* name : {"APPDATA", "LOCALAPPDATA", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                           "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "WAYLAND_DISPLAY", "LC_ALL", "LC_MESSAGES"}) {
    env.erase(name);
  }
  env["HOME"] = home().string();
  env["LANG"] = "C.UTF-8";
  env["NO_AT_BRIDGE"] = "1";
  env["GDK_BACKEND"] = "x11";
  // Caller values come last, so they win over the defaults above, and an empty value removes even
  // HOME or LANG.
  for (const auto& [name, value] : options.env) {
    if (value.empty()) {
      env.erase(name);
    } else {
      env[name] = value;
    }
  }
  std::vector<std::string> env_texts;
  for (const auto& [name, value] : env) env_texts.push_back(name + "=" + value);
  std::vector<char*> envp;
  // These pointers point into env_texts and arg_texts, which must stay alive until posix_spawn
  // returns.
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);

  std::vector<std::string> arg_texts{options.binary.string()};
  for (const auto& arg : options.args) arg_texts.push_back(arg);
  std::vector<char*> argv;
  for (auto& text : arg_texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string out_path = (root_ / (output_prefix_ + "stdout.txt")).string();
  const std::string err_path = (root_ / (output_prefix_ + "stderr.txt")).string();
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The child starts in work/, so relative paths it uses land inside the test's folder.
  posix_spawn_file_actions_addchdir_np(&actions, work().c_str());
  // A spawn error leaves pid_ at -1. started() reports that, and the other methods then have
  // nothing to wait for or kill.
  if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

LauncherRun::~LauncherRun() {
  // Only a child that wait_for_exit has not yet reaped is killed; waitpid then reaps it so no
  // zombie remains.
  if (pid_ > 0 && !exit_code_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::optional<int> LauncherRun::wait_for_exit(std::chrono::milliseconds limit) {
  // A cached code is returned at once; with no child the result is empty.
  if (exit_code_ || pid_ <= 0) return exit_code_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // A child killed by a signal reads as 128 plus the signal number, so SIGKILL gives 137.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_code_;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string LauncherRun::out() const { return read_file(root_ / (output_prefix_ + "stdout.txt")); }
std::string LauncherRun::err() const { return read_file(root_ / (output_prefix_ + "stderr.txt")); }

bool LauncherRun::wait_for_output(const std::string& text, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Polls every 20 ms and rereads the whole file each time. A limit of zero or less returns false
  // without looking.
  while (std::chrono::steady_clock::now() < deadline) {
    if (out().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace launcher::testing
