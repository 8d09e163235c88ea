// The messages between the GUI thread and the background work: what the
// workers tell the GUI (GuiEvent), what the GUI asks of the controller
// (WorkerCommand) and the one-byte wake-ups of the window's event loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/channel.h"

namespace launcher {

// The launcher-build descriptor ("updater/version.json").
struct UpdaterVersionInfo {
  std::string version;
  std::string url;
  std::string sha256;
  std::string changelog;
  std::string source_base_url;

  bool operator==(const UpdaterVersionInfo&) const = default;
};

struct MirrorChoice {
  std::string name;
  std::string url;

  bool operator==(const MirrorChoice&) const = default;
};

// A text that begins with this prefix names a translation key for the GUI.
inline constexpr std::string_view kI18nPrefix = "__qxi18n:";

struct GuiEvent {
  // A status line. One that `stands_for` a time is a notice: once that time
  // has passed, the GUI puts back the status line it showed before, unless a
  // newer one came meanwhile.
  struct StatusText { std::string text; std::optional<std::chrono::milliseconds> stands_for{}; };
  struct Progress { float file_percent = 0; float total_percent = 0; };
  struct LogLine { std::string text; };
  struct FileStarted { std::string path; std::string source_label; };
  struct FileLabels { std::string file_label; std::string transfer_text; std::string extra_text; };
  struct FileProgress { std::string path; std::string downloaded_text; std::string speed_text; float percent = 0; };
  struct FileFinished { std::string path; };
  struct FilesCount { int32_t done = 0; int32_t total = 0; };
  struct UpdateFailed { std::string error; };
  struct PatchComplete {};
  struct UpdateCancelled {};
  struct UpdateRunning { bool running = true; };
  struct SelfUpdateOffer { UpdaterVersionInfo info; };
  // Whole milliseconds of the answering probe; 0 when none answered or the
  // source was chosen by hand.
  struct SourceReady { uint64_t latency_ms = 0; std::string source_label; };
  struct HeroServers { nlohmann::json data; };
  struct HeroServersFailed { std::string reason; };
  struct ShowModal { std::string title; std::string message; std::optional<std::string> hint; };
  struct MirrorFailed { std::string error; std::vector<MirrorChoice> sources; };
  struct MirrorUrls { std::string active_url; std::string preferred_url; };

  // Alternatives in tag order 0..18: value.index() is the tag.
  using Value = std::variant<StatusText, Progress, LogLine, FileStarted, FileLabels, FileProgress,
                             FileFinished, FilesCount, UpdateFailed, PatchComplete, UpdateCancelled,
                             UpdateRunning, SelfUpdateOffer, SourceReady, HeroServers,
                             HeroServersFailed, ShowModal, MirrorFailed, MirrorUrls>;

  template <class T>
    requires std::is_constructible_v<Value, T&&>
  GuiEvent(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit by design

  template <class T>
  [[nodiscard]] const T* get_if() const { return std::get_if<T>(&value); }
  [[nodiscard]] std::size_t tag() const { return value.index(); }

  Value value;
};

struct WorkerCommand {
  struct StartGame {};
  struct StartCheck { bool full_scan = false; };
  struct SetUpdateServer { std::string url; bool rerun_check = false; };
  struct Cancel {};
  struct Exit {};

  using Value = std::variant<StartGame, StartCheck, SetUpdateServer, Cancel, Exit>;

  template <class T>
    requires std::is_constructible_v<Value, T&&>
  WorkerCommand(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit by design

  template <class T>
  [[nodiscard]] const T* get_if() const { return std::get_if<T>(&value); }
  [[nodiscard]] std::size_t tag() const { return value.index(); }

  Value value;
};

enum class UserEvent : uint8_t {
  Tick = 0,
  Exit = 1,
  Minimize = 2,
  DragWindow = 3,
  ReloadPreview = 4,
  PageLoaded = 5,
};

// Unbounded, many senders, one receiver that drains without waiting.
using GuiEventSender = Sender<GuiEvent>;
using GuiEventReceiver = Receiver<GuiEvent>;
// Unbounded, the GUI thread sends, the controller awaits.
using WorkerCommandSender = Sender<WorkerCommand>;
using WorkerCommandReceiver = Receiver<WorkerCommand>;

[[nodiscard]] inline std::pair<GuiEventSender, GuiEventReceiver> make_gui_event_channel() {
  return make_channel<GuiEvent>();
}
[[nodiscard]] inline std::pair<WorkerCommandSender, WorkerCommandReceiver> make_worker_command_channel() {
  return make_channel<WorkerCommand>();
}

}  // namespace launcher
