/*
 * Makes the desktop shortcut off the caller's thread and lets the process wait a bounded time for
 * it. The start function counts the thread into a shared heap object; the detached thread counts
 * itself out and wakes waiters, and the wait function waits on that count. The shortcut is
 * described from the running executable's UTF-8 path and handed to the platform layer; a failure
 * becomes one debug record.
 */
#include "core/desktop_shortcut.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <source_location>
#include <thread>

#include "core/file_io.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "platform/shortcut.h"
#include "platform/system.h"

namespace launcher {
namespace {

// Whether a shortcut thread is still running. Never destroyed: the thread may
// outlive main.
struct ShortcutThreadState {
  std::mutex mutex;
  std::condition_variable finished;
  unsigned running = 0;
};

ShortcutThreadState& thread_state() {
  // A function-local static is initialized only once even when threads race, so the first caller
  // from any thread creates the one shared state.
  static auto* state = new ShortcutThreadState;
  return *state;
}

// The path as UTF-8 text; none when it is not (or cannot be) valid UTF-8.
std::optional<std::string> utf8_text(const std::filesystem::path& path) {
  std::string text;
  try {
    const std::u8string bytes = path.u8string();
    text.assign(bytes.begin(), bytes.end());
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // A conversion that did not throw is still checked, so bytes that are not UTF-8 give none rather
  // than garbled text.
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<std::filesystem::path> icon_file() {
  const auto settings = resolve_settings_path();
  if (!settings) return std::nullopt;
  return settings->parent_path() / kShortcutIconFileName;
}

std::expected<void, std::string> make_shortcut(const std::expected<std::filesystem::path, std::string>& executable,
                                               std::string_view icon_png) {
  if (!executable) return std::unexpected("current_exe: " + executable.error());
  // Shortcut files hold the path as text.
  if (!utf8_text(*executable)) return std::unexpected(std::string("current_exe: путь не в UTF-8"));
  platform::ProgramShortcut shortcut{
      .name = shortcut_name(*executable),
      .target = *executable,
      .working_dir = std::nullopt,
      .icon_file = icon_file(),
      .icon_png = icon_png,
  };
  if (executable->has_parent_path()) shortcut.working_dir = executable->parent_path();
  return platform::ensure_desktop_shortcut_file(shortcut);
}

}  // namespace

std::string shortcut_name(const std::filesystem::path& executable) {
  const auto file_name = utf8_text(executable.filename());
  if (!file_name || file_name->empty()) return std::string(kDefaultShortcutName);
  const std::string& name = *file_name;
  // Without this check, rfind finds the dot at index 1 and ".." would shrink to ".".
  if (name == "..") return name;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

void ensure_desktop_shortcut(const std::expected<std::filesystem::path, std::string>& executable,
                             std::string_view icon_png) {
  if (auto made = make_shortcut(executable, icon_png); !made) {
    log::debug(log::kDesktopShortcut, "ярлык на рабочем столе: {}", made.error());
  }
}

void ensure_desktop_shortcut(std::string_view icon_png) { ensure_desktop_shortcut(platform::current_exe(), icon_png); }

void start_desktop_shortcut_thread(std::string_view icon_png) {
  auto& state = thread_state();
  {
    std::lock_guard lock(state.mutex);
    // The count goes up before the thread exists, so a wait that starts at once already sees it.
    ++state.running;
  }
  try {
    // icon_png is only a view, so the bytes it shows must outlive the thread; main passes the
    // built-in logo.
    std::thread([icon_png] {
      try {
        ensure_desktop_shortcut(icon_png);
      } catch (...) {
        report_internal_failure(std::source_location::current(),
                                detail::describe_exception(std::current_exception()));
      }
      auto& done = thread_state();
      std::lock_guard lock(done.mutex);
      --done.running;
      done.finished.notify_all();
    }).detach();
  } catch (...) {
    // The thread never started, so its count is taken back before the failure goes on to the
    // caller.
    std::lock_guard lock(state.mutex);
    --state.running;
    throw;
  }
}

bool wait_for_desktop_shortcut(std::chrono::milliseconds limit) {
  auto& state = thread_state();
  std::unique_lock lock(state.mutex);
  // With a predicate, wait_for returns true at once when the count is already zero, and false when
  // the limit passes first.
  return state.finished.wait_for(lock, limit, [&] { return state.running == 0; });
}

}  // namespace launcher
