// Facts and services of the operating system that the launcher core needs:
// environment, folders, locale, processor count, the running executable.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher::platform {

// The value of an environment variable that is present (possibly empty).
[[nodiscard]] std::optional<std::string> env_var(std::string_view name);
// The command line, program name first, split by the platform's rules.
[[nodiscard]] std::vector<std::string> command_line();
[[nodiscard]] std::optional<std::filesystem::path> executable_path();
// The same, or the system's error text when it cannot be found.
[[nodiscard]] std::expected<std::filesystem::path, std::string> current_exe();
[[nodiscard]] std::filesystem::path temp_dir();
// The user's default locale name ("ru-RU", "ru_RU.UTF-8"); none when unknown.
// On Linux the first non-empty one of LC_ALL, LC_MESSAGES and LANG.
[[nodiscard]] std::optional<std::string> user_locale_name();
[[nodiscard]] unsigned processor_count();
// The platform's own per-user folders, used where the Windows-style variables
// APPDATA / LOCALAPPDATA are not set: roaming (settings) and local (caches).
[[nodiscard]] std::optional<std::filesystem::path> native_roaming_data_dir();
[[nodiscard]] std::optional<std::filesystem::path> native_local_data_dir();
// Hands the memory the process has freed back to the system where the C
// library's allocator would keep it, so that a large passing allocation does
// not stay resident for the rest of the run.
void release_free_memory();

}  // namespace launcher::platform
