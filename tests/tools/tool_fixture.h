// Shared pieces of the publishing-tool tests: running a command, reading a
// file, and a patcher context that fetches and installs like the update job.
#pragma once

#include <sys/wait.h>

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
