// Shared pieces of the update-control tests: the events a worker sent, a
// published game (files and manifest in a folder, as a source serves it),
// loopback servers with hand-written answers, a port that refuses and a
// listener that never answers (support/silent_listener.h).
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/messages.h"
#include "patch/download_fixture.h"
#include "support/silent_listener.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace launcher::testing {

namespace fs = std::filesystem;

inline void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// A port that was just listened on and is closed now: connections are refused.
inline int closed_port() {
  TestServer server;
  return server.port();
}

// A fault that answers every request with `status` and an empty body.
inline Fault status_fault(int status) {
  Fault fault;
  fault.status = status;
  return fault;
}

// A fault that sends the body in pieces of `chunk_size`, each after `delay`.
inline Fault paced_body(std::size_t chunk_size, std::chrono::milliseconds delay = {}) {
  Fault fault;
  fault.chunk_size = chunk_size;
  fault.chunk_delay = delay;
  return fault;
}

inline std::string refusing_url() { return fmt::format("http://127.0.0.1:{}", closed_port()); }

// A loopback HTTP server whose answers the test writes as handlers, for
// what TestServer does not do (a pause before the answer, a body with an
// error status).
class ScriptedServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit ScriptedServer(std::map<std::string, Handler> handlers) : handlers_(std::move(handlers)) {
    const auto dispatch = [this](const httplib::Request& request, httplib::Response& response) {
      const auto it = handlers_.find(request.path);
      if (it == handlers_.end()) {
        response.status = 404;
        return;
      }
      it->second(request, response);
    };
    server_.Get(".*", dispatch);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;
  ~ScriptedServer() {
    server_.stop();
    thread_.join();
  }

  [[nodiscard]] std::string base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

  static Handler answer(int status, std::string body = {}, std::chrono::milliseconds pause = {}) {
    return [=](const httplib::Request&, httplib::Response& response) {
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
      response.status = status;
      response.set_content(body, "application/json");
    };
  }

 private:
  std::map<std::string, Handler> handlers_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// Everything a worker sent, kept in arrival order; waits for what a test
// expects with a limit that only a hang reaches.
class EventLog {
 public:
  static constexpr std::chrono::seconds kHang{120};

  explicit EventLog(GuiEventReceiver receiver) : receiver_(std::move(receiver)) {}

  // Waits for the next event of type T (after the ones already waited for)
  // that satisfies `match`.
  template <class T>
  std::optional<T> wait_for(const std::function<bool(const T&)>& match = {}, std::chrono::seconds limit = kHang) {
    std::optional<GuiEvent> event = wait_for_event(
        [&](const GuiEvent& e) {
          const T* value = e.get_if<T>();
          return value && (!match || match(*value));
        },
        limit);
    if (!event) return std::nullopt;
    return *event->get_if<T>();
  }

  // Waits for the next event that satisfies `match`, of any type.
  std::optional<GuiEvent> wait_for_event(const std::function<bool(const GuiEvent&)>& match,
                                         std::chrono::seconds limit = kHang) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (; cursor_ < seen_.size(); ++cursor_) {
        if (match(seen_[cursor_])) return seen_[cursor_++];
      }
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
      auto event = receiver_.receive_for(std::chrono::duration_cast<std::chrono::milliseconds>(left));
      if (!event) return std::nullopt;
      seen_.push_back(std::move(*event));
    }
  }

  // Waits for the event that ends an update job.
  std::optional<GuiEvent> wait_for_job_end(std::chrono::seconds limit = kHang) {
    return wait_for_event(
        [](const GuiEvent& e) {
          return e.get_if<GuiEvent::PatchComplete>() || e.get_if<GuiEvent::UpdateFailed>() ||
                 e.get_if<GuiEvent::UpdateCancelled>() || e.get_if<GuiEvent::MirrorFailed>();
        },
        limit);
  }

  bool wait_for_line(const std::string& text, std::chrono::seconds limit = kHang) {
    return wait_for<GuiEvent::LogLine>([&](const GuiEvent::LogLine& line) { return line.text == text; }, limit)
        .has_value();
  }

  // Every event so far, the ones not yet waited for included.
  const std::vector<GuiEvent>& all() {
    while (auto event = receiver_.try_receive()) seen_.push_back(std::move(*event));
    return seen_;
  }

  template <class T>
  std::vector<T> of() {
    std::vector<T> found;
    for (const GuiEvent& event : all()) {
      if (const T* value = event.get_if<T>()) found.push_back(*value);
    }
    return found;
  }

  std::vector<std::string> lines() {
    std::vector<std::string> texts;
    for (const auto& line : of<GuiEvent::LogLine>()) texts.push_back(line.text);
    return texts;
  }

 private:
  GuiEventReceiver receiver_;
  std::vector<GuiEvent> seen_;
  std::size_t cursor_ = 0;
};

// A sender for the code under test and the log of what it sent.
struct EventChannel {
  GuiEventSender sender;
  EventLog events;
};
inline EventChannel make_event_channel() {
  auto [sender, receiver] = make_gui_event_channel();
  return EventChannel{std::move(sender), EventLog(std::move(receiver))};
}

// A game as a publisher lays it out under a source folder: "game/" holds
// the files and "game/manifest.json" lists them (no signature).
class PublishedGame {
 public:
  // Relative path and content of each file.
  explicit PublishedGame(std::initializer_list<std::pair<const std::string, std::string>> files) : files_(files) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [path, content] : files_) {
      write_file(dir_.path() / "game" / path, content);
      list.push_back({{"path", path}, {"size", content.size()}, {"sha256", sha256_hex(content)}});
    }
    const nlohmann::json manifest = {{"version", "1"}, {"base_url", ""}, {"files", list}};
    write_file(dir_.path() / "game" / "manifest.json", manifest.dump());
  }

  [[nodiscard]] const fs::path& folder() const { return dir_.path(); }
  [[nodiscard]] const std::map<std::string, std::string>& files() const { return files_; }

  // Whether `game_folder` holds every published file with its content.
  [[nodiscard]] bool installed_in(const fs::path& game_folder) const {
    for (const auto& [path, content] : files_) {
      if (read_file(game_folder / path) != content) return false;
    }
    return true;
  }
  // Whether every published file under `game_folder` is either missing or
  // whole: nothing half-written or wrong took a file's place.
  [[nodiscard]] bool nothing_wrong_in(const fs::path& game_folder) const {
    for (const auto& [path, content] : files_) {
      if (fs::exists(game_folder / path) && read_file(game_folder / path) != content) return false;
    }
    return true;
  }

 private:
  TempDir dir_;
  std::map<std::string, std::string> files_;
};

}  // namespace launcher::testing
