// Shared pieces of the publishing-tool tests: running a command, reading a
// file, and a patcher context that fetches and installs like the update job.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "patch/context.h"
#include "patch/download_fixture.h"
#include "patch/download_queue.h"
#include "patch/local_check.h"
#include "patch/manifest.h"
#include "support/temp_dir.h"

namespace launcher::testing {

namespace fs = std::filesystem;

inline std::string shell_quote(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

struct ToolRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs `program` with `args` in `scratch`, where its output is kept (a
// relative path it is given by mistake lands there too).
inline ToolRun run_program(const fs::path& scratch, const std::string& program, const std::vector<std::string>& args) {
  std::string command = "cd " + shell_quote(scratch.string()) + " && " + shell_quote(program);
  for (const std::string& arg : args) command += " " + shell_quote(arg);
  const fs::path out = scratch / "tool.out";
  const fs::path err = scratch / "tool.err";
  command += " >" + shell_quote(out.string()) + " 2>" + shell_quote(err.string()) + " </dev/null";
  const int status = std::system(command.c_str());
  ToolRun run;
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = read_file(out);
  run.err = read_file(err);
  return run;
}

// Runs launcher-publish.
inline ToolRun run_tool(const fs::path& scratch, const std::vector<std::string>& args) {
  return run_program(scratch, PUBLISH_BINARY, args);
}

// launcher-publish running in the background (its output kept in `scratch`)
// with `environment` ("NAME=value") added to this process's own.
class ToolProcess {
 public:
  ToolProcess(const fs::path& scratch, const std::vector<std::string>& args,
              const std::vector<std::string>& environment)
      : out_(scratch / "tool.out"), err_(scratch / "tool.err") {
    std::vector<std::string> words{PUBLISH_BINARY};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables = environment;
    std::vector<char*> envp;
    for (std::string& variable : variables) envp.push_back(variable.data());
    for (char** variable = environ; *variable != nullptr; ++variable) envp.push_back(*variable);
    envp.push_back(nullptr);
    const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out);
    ::close(err);
  }
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;
  ~ToolProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  // Waits until the tool stops itself or ends; true when it stopped.
  bool wait_stopped() {
    if (::waitpid(pid_, &status_, WUNTRACED) != pid_) return false;
    if (WIFSTOPPED(status_)) return true;
    pid_ = -1;
    return false;
  }

  void signal(int number) const { ::kill(pid_, number); }

  // Continues a stopped tool and waits for its end.
  ToolRun finish() {
    if (pid_ > 0) {
      ::kill(pid_, SIGCONT);
      while (::waitpid(pid_, &status_, 0) == pid_ && !WIFEXITED(status_) && !WIFSIGNALED(status_)) {
      }
      pid_ = -1;
    }
    ToolRun run;
    run.exit_code = WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    run.out = read_file(out_);
    run.err = read_file(err_);
    return run;
  }

 private:
  fs::path out_;
  fs::path err_;
  pid_t pid_ = -1;
  int status_ = 0;
};

// A patcher context over a fresh game folder with the given source and key.
class InstallContext {
 public:
  InstallContext(const fs::path& game_folder, std::string source, std::string public_key) {
    auto [tx, rx] = make_gui_event_channel();
    events_ = std::move(rx);
    LauncherSettings settings;
    settings.language = "ru";
    settings.max_parallel_downloads = 4;
    auto record = make_context_record(std::move(tx), game_folder, std::move(source), settings);
    record->config.server.manifest_public_key = std::move(public_key);
    net::HttpClientSettings client_settings;
    client_settings.connect_timeout = std::chrono::seconds(10);
    client_settings.total_timeout = std::chrono::seconds(120);
    auto client = net::HttpClient::create(client_settings);
    EXPECT_TRUE(client) << client.error();
    if (client) record->http_client = std::move(*client);
    context_ = std::move(record);
  }

  [[nodiscard]] const PatcherContext& context() const { return context_; }

  std::string journal() {
    while (auto event = events_.try_receive()) {
      if (const auto* line = event->get_if<GuiEvent::LogLine>()) journal_ += line->text + "\n";
    }
    return journal_;
  }

  // Fetch, full check and download, as the update job runs them.
  std::expected<Manifest, std::string> update() {
    auto manifest = fetch_manifest(context_);
    if (!manifest) return manifest;
    auto pending = verify_local_files(context_, *manifest, true, 4);
    if (!pending) return std::unexpected(pending.error());
    if (pending->empty()) return manifest;
    DownloadQueueOptions options;
    options.timings = {std::chrono::milliseconds(1), std::chrono::milliseconds(1)};
    options.poll_interval = std::chrono::milliseconds(20);
    options.processors = 4;
    if (auto done = download_all(context_, *manifest, *pending, options); !done) return std::unexpected(done.error());
    return manifest;
  }

 private:
  GuiEventReceiver events_;
  PatcherContext context_;
  std::string journal_;
};

}  // namespace launcher::testing
