// The console logger: "HH:MM:SS [LEVEL] message" in UTC; debug lines also carry
// "(thread) target: " before the message. Errors go to standard error, the
// rest to standard output; each record is written whole, as one line.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace launcher::log {

enum class Level { Error, Warn, Info, Debug };

inline constexpr std::string_view kLauncher = "Launcher";
inline constexpr std::string_view kGui = "Launcher::gui";
inline constexpr std::string_view kSelfUpdater = "Launcher::self_updater";
inline constexpr std::string_view kHomeHeroServers = "Launcher::home_hero_servers";
inline constexpr std::string_view kServerSelector = "Launcher::server_selector";
inline constexpr std::string_view kDesktopShortcut = "Launcher::desktop_shortcut";

// Installs the logger once (standard output and standard error); a second call
// does nothing. Records written before it are dropped.
void install();
void write(Level level, std::string_view target, std::string_view message);

// One record as the console shows it, line feed included.
[[nodiscard]] std::string format_record(Level level, std::string_view target, std::string_view message,
                                        std::chrono::system_clock::time_point time, unsigned thread_number);
// The calling thread's number in debug lines: 1 for the thread that installed
// the logger, then 2, 3, ... in the order in which threads first log.
[[nodiscard]] unsigned current_thread_number();

// Points the logger at other streams (installing it when needed) and gives back
// the previous pair; for tests that read what was logged.
std::pair<std::FILE*, std::FILE*> redirect_for_testing(std::FILE* out, std::FILE* err);

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Error, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Warn, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Info, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Debug, target, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace launcher::log
