// Runs a built launcher as a player would: its own working folder, per-user
// folders and home inside the test's folder, its output kept in files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace launcher::testing {

class LauncherRun {
 public:
  struct Options {
    std::filesystem::path binary;
    // Holds work/ (the current directory), home/ and the output files.
    std::filesystem::path root;
    std::vector<std::string> args;
    // Set on top of the inherited environment (DISPLAY stays); an empty
    // value unsets the variable.
    std::map<std::string, std::string> env;
    // Put before the output files' names ("stdout.txt", "stderr.txt"), so
    // that two programs can share one root: the same player's folders.
    std::string output_prefix = {};
  };

  // Starts the program; running() is false when it could not start.
  explicit LauncherRun(Options options);
  ~LauncherRun();
  LauncherRun(const LauncherRun&) = delete;
  LauncherRun& operator=(const LauncherRun&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0; }
  // The exit code once the program has ended within `limit`.
  [[nodiscard]] std::optional<int> wait_for_exit(std::chrono::milliseconds limit);
  [[nodiscard]] std::string out() const;
  [[nodiscard]] std::string err() const;
  // Waits until the standard output holds `text`.
  [[nodiscard]] bool wait_for_output(const std::string& text,
                                     std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  [[nodiscard]] pid_t pid() const { return pid_; }

  [[nodiscard]] std::filesystem::path work() const { return root_ / "work"; }
  [[nodiscard]] std::filesystem::path home() const { return root_ / "home"; }

 private:
  std::filesystem::path root_;
  std::string output_prefix_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

}  // namespace launcher::testing
