// The console logger: "HH:MM:SS [LEVEL] message" in UTC; debug lines also carry
// "(thread) target: " before the message. Errors go to standard error, the
// rest to standard output.
#pragma once

#include <string_view>

#include <fmt/format.h>

namespace launcher::log {

enum class Level { Error, Warn, Info, Debug };

inline constexpr std::string_view kLauncher = "Launcher";
inline constexpr std::string_view kGui = "Launcher::gui";
inline constexpr std::string_view kSelfUpdater = "Launcher::self_updater";
inline constexpr std::string_view kHomeHeroServers = "Launcher::home_hero_servers";
inline constexpr std::string_view kServerSelector = "Launcher::server_selector";
inline constexpr std::string_view kDesktopShortcut = "Launcher::desktop_shortcut";

// Installs the logger once; a second call does nothing.
void install();
void write(Level level, std::string_view target, std::string_view message);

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
