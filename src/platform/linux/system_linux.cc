/*
 * Answers questions about the running process and its user from the environment and /proc:
 * variables, arguments, the executable's path, locale, processor count and the XDG data folders.
 * Most answers fall back rather than fail: temp_dir gives /tmp, processor_count gives 1 and the
 * data folders use paths under HOME.
 */
#include "platform/system.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

namespace launcher::platform {
namespace {

std::optional<std::filesystem::path> xdg_dir(const char* variable, const char* fallback_under_home) {
  // An XDG variable counts only when it is an absolute path. With XDG_CONFIG_HOME unset and
  // HOME=/home/u, the result is /home/u/.config.
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') return std::filesystem::path(value);
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return std::filesystem::path(home) / fallback_under_home;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> env_var(std::string_view name) {
  if (const char* value = std::getenv(std::string(name).c_str())) return std::string(value);
  return std::nullopt;
}

std::vector<std::string> command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  // /proc/self/cmdline ends each argument with a NUL, so "a\0b\0" splits into "a" and "b"; a last
  // argument without its NUL is kept whole.
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string::size_type start = 0;
  while (start < all.size()) {
    const auto end = all.find('\0', start);
    args.push_back(all.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

std::optional<std::filesystem::path> executable_path() {
  auto path = current_exe();
  if (!path) return std::nullopt;
  return std::move(*path);
}

std::expected<std::filesystem::path, std::string> current_exe() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(error.message());
  // Once the file has been replaced (a self-update), the kernel names the
  // old image "PATH (deleted)"; the executable's path is PATH still.
  constexpr std::string_view kDeleted = " (deleted)";
  const std::string text = path.string();
  // The suffix is cut only when no file of the full name exists, so a file that really ends in
  // those words keeps its name.
  if (text.ends_with(kDeleted) && !std::filesystem::exists(path, error)) {
    return std::filesystem::path(text.substr(0, text.size() - kDeleted.size()));
  }
  return path;
}

std::filesystem::path temp_dir() {
  std::error_code error;
  auto path = std::filesystem::temp_directory_path(error);
  return error ? std::filesystem::path("/tmp") : path;
}

std::optional<std::string> user_locale_name() {
  // LC_ALL wins over LC_MESSAGES, which wins over LANG; an empty value is skipped.
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* value = std::getenv(variable); value != nullptr && value[0] != '\0') return std::string(value);
  }
  return std::nullopt;
}

unsigned processor_count() {
  const unsigned count = std::thread::hardware_concurrency();
  return count == 0 ? 1 : count;
}

std::optional<std::filesystem::path> native_roaming_data_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }

std::optional<std::filesystem::path> native_local_data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }

void release_free_memory() { ::malloc_trim(0); }

}  // namespace launcher::platform
