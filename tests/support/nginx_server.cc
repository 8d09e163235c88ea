/*
 * Runs a real nginx that serves one folder on a loopback port, and stops it again. start picks a
 * free port and writes a configuration that keeps the pid file, logs and temporary folders in the
 * state folder. It then spawns nginx in the foreground and polls until the port accepts
 * connections or the process exits. If another process takes the port first, it tries again with a
 * new port, up to five times. The object owns the master process: stop, which the destructor also
 * runs, terminates and reaps it, and access_log reads the request lines the configuration logs.
 */
#include "support/nginx_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace launcher::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads a whole file as bytes; used to gather nginx's own output for error messages.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A loopback port that nobody listens on right now.
int free_port() {
  // Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The socket is
  // closed before nginx binds, so another process can take the port in between; start handles that
  // by retrying. A result of 0 means no port was found.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// A connect that succeeds means something is listening on that loopback port.
bool accepts_connections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return connected;
}

// A quoted nginx parameter.
std::string quoted(const fs::path& path) {
  // Backslash and double quote are escaped, so a path such as a"b becomes "a\"b" and nginx reads
  // it as one parameter.
  std::string text;
  for (const char c : path.string()) {
    if (c == '"' || c == '\\') text += '\\';
    text += c;
  }
  return "\"" + text + "\"";
}

std::string config_text(const fs::path& root, const fs::path& state, int port) {
  // A master started as root hands the workers to "nobody", who may not read
  // a private test folder: keep them on the current user.
  std::string user_line;
  // Only a master running with effective uid 0 gets a user line; otherwise the line stays empty.
  if (::geteuid() == 0) {
    const passwd* user = ::getpwuid(::geteuid());
    const group* grp = ::getgrgid(::getegid());
    if (user != nullptr && grp != nullptr) user_line = fmt::format("user {} {};", user->pw_name, grp->gr_name);
  }
  // Doubled braces are literal braces in fmt. The empty types block maps no extension, so every
  // file is served as application/octet-stream. The plain log format writes the "METHOD URI
  // STATUS" lines that access_log returns.
  return fmt::format(
      "{user}\n"
      "worker_processes 1;\n"
      "error_log {error_log} warn;\n"
      "pid {pid};\n"
      "events {{ worker_connections 256; }}\n"
      "http {{\n"
      "  default_type application/octet-stream;\n"
      "  types {{ }}\n"
      "  log_format plain '$request_method $request_uri $status';\n"
      "  access_log {access_log} plain;\n"
      "  sendfile on;\n"
      "  client_body_temp_path {tmp}/body;\n"
      "  proxy_temp_path {tmp}/proxy;\n"
      "  fastcgi_temp_path {tmp}/fastcgi;\n"
      "  uwsgi_temp_path {tmp}/uwsgi;\n"
      "  scgi_temp_path {tmp}/scgi;\n"
      "  server {{\n"
      "    listen 127.0.0.1:{port};\n"
      "    root {root};\n"
      "  }}\n"
      "}}\n",
      fmt::arg("user", user_line), fmt::arg("error_log", quoted(state / "error.log")),
      fmt::arg("pid", quoted(state / "nginx.pid")), fmt::arg("access_log", quoted(state / "access.log")),
      fmt::arg("tmp", (state / "tmp").string()), fmt::arg("port", port), fmt::arg("root", quoted(root)));
}

std::expected<pid_t, std::string> spawn_nginx(const fs::path& state) {
  const std::string prefix = state.string();
  const std::string conf = (state / "nginx.conf").string();
  const std::string output = (state / "nginx.out").string();
  // "daemon off;" keeps nginx in the foreground, so the spawned pid is the master that waitpid and
  // kill act on. -p sets the prefix against which relative paths are resolved.
  std::vector<std::string> args = {NginxServer::kBinary, "-p", prefix, "-c", conf, "-g", "daemon off;"};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Standard error is made a copy of standard output, so both go to nginx.out.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, NginxServer::kBinary, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return std::unexpected(fmt::format("cannot start nginx: {}", std::strerror(error)));
  return pid;
}

}  // namespace

bool NginxServer::available() { return ::access(kBinary, X_OK) == 0; }

std::expected<std::unique_ptr<NginxServer>, std::string> NginxServer::start(const fs::path& root,
                                                                            const fs::path& state_dir) {
  std::error_code error;
  fs::create_directories(state_dir / "tmp", error);
  if (error) return std::unexpected(fmt::format("cannot create {}: {}", state_dir.string(), error.message()));

  std::string last_output;
  // Each attempt rewrites nginx.conf with a fresh port before spawning.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int port = free_port();
    if (port == 0) return std::unexpected(std::string("no free loopback port"));
    {
      std::ofstream conf(state_dir / "nginx.conf", std::ios::trunc);
      conf << config_text(root, state_dir, port);
      if (!conf) return std::unexpected(std::string("cannot write nginx.conf"));
    }
    auto pid = spawn_nginx(state_dir);
    if (!pid) return std::unexpected(pid.error());
    // The server owns the pid from here, so an early return that drops it stops nginx through the
    // destructor.
    std::unique_ptr<NginxServer> server(new NginxServer(*pid, port, state_dir));

    const auto deadline = std::chrono::steady_clock::now() + 10s;
    bool exited = false;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // If nginx has already exited, it is reaped here, and pid_ is cleared so the destructor has
      // nothing to kill.
      if (::waitpid(*pid, &status, WNOHANG) == *pid) {
        exited = true;
        server->pid_ = -1;
        break;
      }
      if (accepts_connections(port)) return server;
      std::this_thread::sleep_for(20ms);
    }
    last_output = read_text(state_dir / "nginx.out") + read_text(state_dir / "error.log");
    // A process still running but not listening after 10 s is an error with no retry; dropping
    // `server` stops it.
    if (!exited) return std::unexpected(fmt::format("nginx did not listen on port {} within 10 s: {}", port, last_output));
    // Another process took the port between the probe and nginx's bind: try another.
    if (last_output.find("Address already in use") == std::string::npos) break;
  }
  // Reached after five port collisions, or after an exit for any other reason, carrying that
  // attempt's output.
  return std::unexpected(fmt::format("nginx did not start: {}", last_output));
}

NginxServer::~NginxServer() { stop(); }

void NginxServer::stop() {
  // A cleared pid makes stop do nothing, so a second call, or the destructor after stop, is
  // harmless.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // SIGTERM gets 250 polls 20 ms apart, about 5 s, before SIGKILL and a blocking wait.
  for (int i = 0; i < 250; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string NginxServer::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::vector<std::string> NginxServer::access_log() const {
  std::vector<std::string> lines;
  std::ifstream in(state_dir_ / "access.log");
  // The log is read fresh on each call, and blank lines are skipped.
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

}  // namespace launcher::testing
