// A real nginx on 127.0.0.1 serving one folder, as a publisher would host an
// update source, for end-to-end tests. Its configuration, logs and temporary
// files live in a folder of the test's own.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace launcher::testing {

class NginxServer {
 public:
  static constexpr const char* kBinary = "/usr/sbin/nginx";

  // True when the nginx binary is installed.
  [[nodiscard]] static bool available();

  // Starts nginx on a free loopback port serving every file under `root`;
  // `state_dir` receives nginx.conf, the logs and nginx's temporary folders.
  // Returns once the port accepts connections.
  [[nodiscard]] static std::expected<std::unique_ptr<NginxServer>, std::string> start(
      const std::filesystem::path& root, const std::filesystem::path& state_dir);

  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;
  // Stops the server.
  ~NginxServer();

  // Stops nginx and waits for it; safe to call twice.
  void stop();

  // "http://127.0.0.1:PORT" (no trailing slash).
  [[nodiscard]] std::string base_url() const;
  [[nodiscard]] int port() const { return port_; }

  // The requests served so far, one line each: "METHOD TARGET STATUS", the
  // target exactly as the client sent it (percent escapes kept).
  [[nodiscard]] std::vector<std::string> access_log() const;

 private:
  NginxServer(pid_t pid, int port, std::filesystem::path state_dir)
      : pid_(pid), port_(port), state_dir_(std::move(state_dir)) {}

  pid_t pid_ = -1;
  int port_ = 0;
  std::filesystem::path state_dir_;
};

}  // namespace launcher::testing
