// Other programs and the launcher's own process: starting a program that
// the launcher does not watch (the game client, the restart after a
// self-update), the system shell's start with elevation, putting a new
// build in place of the running executable, and ending the process at once.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_handle.h"

namespace launcher::platform {

// Why a program did not start.
struct StartFailure {
  // The system's error number (errno on Linux, GetLastError() on Windows).
  int code = 0;
  // The system's text for it.
  std::string message;
  // The program asks for elevation (Windows' ERROR_ELEVATION_REQUIRED, 740):
  // the system shell can still start it with its elevation prompt. Never set
  // where the system has no such refusal (Linux).
  bool requires_elevation = false;
};

// Starts `program` with no arguments as a process of its own: environment
// and standard streams inherited, working folder `working_dir` (the
// launcher's own when none). Nothing is waited for, no handle is kept and no
// finished child is left behind. Returns the new process id.
[[nodiscard]] std::expected<uint64_t, StartFailure> start_detached(
    const std::filesystem::path& program, const std::optional<std::filesystem::path>& working_dir);

// Whether the program open as `file` (read from its start) holds the bytes
// the launcher verified; the error says why it does not.
using StartableCheck = std::function<std::expected<void, std::string>(FileHandle& file)>;

// Makes the file at `program` startable by `start_detached` where that takes
// a file mode. Linux: a regular file (a link at the path is left alone)
// that its owner may not execute gets the owner's execute bit, and group
// and others get theirs where they may already read it and the umask lets
// them; any other file is left as it is. Before any bit is added, `verified`
// reads the file through the same descriptor that the mode is changed on: a
// refusal leaves the file as it is and comes back as the error. Does nothing
// where the system has no such bits. The error is the system's text or the
// check's; the file is unchanged then.
[[nodiscard]] std::expected<void, std::string> make_startable(const std::filesystem::path& program,
                                                              const StartableCheck& verified);

// Hands the start of `program` to the system shell (Windows: ShellExecuteW,
// no owner window, `verb` "" for the default action or "runas" for the
// elevation prompt, no parameters, `working_dir`, shown normally). Returns the
// shell's result: above 32 means started. Only a StartFailure with
// requires_elevation leads here; where there is no such shell (Linux) it
// starts nothing and returns 0.
[[nodiscard]] int64_t shell_start(std::string_view verb, const std::filesystem::path& program,
                                  const std::filesystem::path& working_dir);

// Puts `new_file` in place of the executable at `target` in one atomic step,
// so that `target` always holds either the old build whole or the new one;
// on failure it still holds the old one. The new file takes the old one's
// permission bits. A process running from `target` keeps its open image
// until it exits. On Linux the file is renamed over `target` (first copied
// beside it when it lies on another file system), so `new_file` is gone
// afterwards. The error is the system's text.
[[nodiscard]] std::expected<void, std::string> replace_executable_file(const std::filesystem::path& target,
                                                                       const std::filesystem::path& new_file);
// The same for the running executable's own file.
[[nodiscard]] std::expected<void, std::string> replace_running_executable(const std::filesystem::path& new_file);

// Ends the process at once with `code`: buffered console output is flushed,
// nothing else runs (no destructors, no exit handlers, no other thread).
[[noreturn]] void exit_process_now(int code);

}  // namespace launcher::platform
