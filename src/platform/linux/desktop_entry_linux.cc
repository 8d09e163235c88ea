/*
 * Finds the user's desktop folder and builds the text of a desktop entry. user_desktop_dir reads
 * $HOME and an absolute $XDG_CONFIG_HOME, then reads user-dirs.dirs through read_regular_file,
 * capped at 1 MiB. It hands that text to desktop_dir_from_user_dirs, which keeps the last
 * resolvable XDG_DESKTOP_DIR value. desktop_entry_text escapes every value. The Exec path is first
 * quoted for the command line, then escaped the same way.
 */
#include "platform/linux/desktop_entry.h"

#include <cstdlib>

#include "platform/file_handle.h"

namespace launcher::platform::linux_desktop {
namespace {

constexpr std::string_view kDesktopKey = "XDG_DESKTOP_DIR";
// user-dirs.dirs holds a dozen lines; a larger file is not read.
constexpr std::size_t kMaxUserDirsBytes = std::size_t{1} << 20;

std::string_view skip_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

// The folder one user-dirs.dirs line names for the desktop, if it is such a
// line and can be resolved.
std::optional<std::string> desktop_line_value(std::string_view line, std::string_view home) {
  line = skip_blanks(line);
  // A longer key that shares this prefix fails at the '=' check below.
  if (!line.starts_with(kDesktopKey)) return std::nullopt;
  line = skip_blanks(line.substr(kDesktopKey.size()));
  if (!line.starts_with('=')) return std::nullopt;
  line = skip_blanks(line.substr(1));
  if (!line.starts_with('"')) return std::nullopt;
  line.remove_prefix(1);

  std::string value;
  // With home "/home/a", the value `$HOME/Desktop"` yields "/home/a" here and "/home/a/Desktop"
  // after the loop.
  if (line.starts_with("$HOME")) {
    if (home.empty()) return std::nullopt;
    value = home;
    line.remove_prefix(5);
  } else if (!line.starts_with('/')) {
    return std::nullopt;
  }
  // Copying stops at the first unescaped quote, or at the end of the line when there is none. A
  // backslash takes the next character as it is, so `\"` gives `"`.
  for (std::size_t i = 0; i < line.size() && line[i] != '"'; ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) ++i;
    value += line[i];
  }
  return value;
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::filesystem::path desktop_dir_from_user_dirs(std::optional<std::string_view> user_dirs_text,
                                                 std::string_view home) {
  std::optional<std::string> found;
  if (user_dirs_text) {
    std::string_view rest = *user_dirs_text;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      // A last line without a line feed is still read, and a trailing line feed ends the loop
      // without an empty line.
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      // Lines ending in CRLF are read the same as lines ending in LF.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (auto value = desktop_line_value(line, home)) found = std::move(value);
    }
  }
  if (found) return std::filesystem::path(*found);
  if (home.empty()) return {};
  return std::filesystem::path(home) / "Desktop";
}

std::filesystem::path user_desktop_dir() {
  const std::string home = env_text("HOME").value_or("");
  std::filesystem::path config_home;
  // A relative $XDG_CONFIG_HOME is ignored, and $HOME/.config is used instead.
  if (auto value = env_text("XDG_CONFIG_HOME"); value && value->starts_with('/')) {
    config_home = *value;
  } else if (!home.empty()) {
    config_home = std::filesystem::path(home) / ".config";
  }
  std::optional<std::string> text;
  if (!config_home.empty()) {
    // A missing, oversized or non-regular file leaves text empty, so the result falls back to
    // home/Desktop.
    if (auto bytes = read_regular_file(config_home / "user-dirs.dirs", kMaxUserDirsBytes)) text = std::move(*bytes);
  }
  return desktop_dir_from_user_dirs(text, home);
}

std::string escape_string_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    switch (const char c = text[i]) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      // A reader trims blanks after "="; a leading one has to be spelled.
      case ' ': out += i == 0 ? "\\s" : " "; break;
      default: out += c;
    }
  }
  return out;
}

std::string quote_exec_argument(std::string_view argument) {
  // The order of the two escapes matters: the path `a\b` becomes `"a\\b"` here and `"a\\\\b"`
  // after escape_string_value. A "%" in the path comes out as "%%".
  std::string quoted = "\"";
  for (const char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
    if (c == '%') quoted += '%';
  }
  quoted += '"';
  return escape_string_value(quoted);
}

std::string desktop_entry_text(const ProgramShortcut& shortcut, const std::optional<std::filesystem::path>& icon_file) {
  const std::string name = escape_string_value(shortcut.name);
  std::string text = "[Desktop Entry]\nType=Application\n";
  text += "Name=" + name + "\n";
  text += "Comment=" + name + "\n";
  text += "Exec=" + quote_exec_argument(shortcut.target.native()) + "\n";
  if (shortcut.working_dir) text += "Path=" + escape_string_value(shortcut.working_dir->native()) + "\n";
  if (icon_file) text += "Icon=" + escape_string_value(icon_file->native()) + "\n";
  text += "Terminal=false\n";
  return text;
}

}  // namespace launcher::platform::linux_desktop
