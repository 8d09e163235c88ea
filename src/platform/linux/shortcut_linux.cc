// The desktop shortcut as a desktop entry: "{name}.desktop" in the user's
// desktop folder, executable, marked trusted where the desktop keeps such a
// mark, with the icon file written once.
#include "platform/shortcut.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <system_error>
#include <thread>

#include "platform/file_sync.h"
#include "platform/linux/desktop_entry.h"
#include "platform/linux/open_retrying.h"
#include "platform/linux/owned_fd.h"

extern char** environ;

namespace launcher::platform {
namespace {

namespace fs = std::filesystem;

std::string errno_text(int error) { return std::generic_category().message(error == 0 ? EIO : error); }

using linux_files::OwnedFd;

bool exists_as_anything(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

// A hidden file beside `path` holding `bytes` with `mode`, on disk when this
// returns; the system's error text when it cannot be made.
std::expected<fs::path, std::string> write_temporary_beside(const fs::path& path, std::string_view bytes,
                                                             mode_t mode) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  for (int attempt = 0;; ++attempt) {
    const fs::path temporary = path.parent_path() / ("." + path.filename().native() + ".tmp-" +
                                                     std::to_string(random() % 1'000'000'000'000ULL));
    OwnedFd fd(linux_files::open_retrying(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd.is_open()) {
      if (errno == EEXIST && attempt < 16) continue;
      return std::unexpected(errno_text(errno));
    }
    int error = write_all(fd.get(), bytes);
    if (error == 0 && ::fsync(fd.get()) != 0) error = errno;
    if (const int closed = fd.close(); error == 0) error = closed;
    if (error != 0) {
      ::unlink(temporary.c_str());
      return std::unexpected(errno_text(error));
    }
    return temporary;
  }
}

enum class Placed { Done, AlreadyThere };

// Renames `temporary` to `path` unless something of that name appeared in the
// meantime (then `temporary` is removed and `path` left alone).
std::expected<Placed, std::string> place_without_replacing(const fs::path& temporary, const fs::path& path) {
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return Placed::Done;
  int error = errno;
  if (error == EINVAL || error == ENOSYS) {
    // A file system without the no-replace rename: a hard link refuses an
    // existing name as well.
    if (::link(temporary.c_str(), path.c_str()) == 0) {
      ::unlink(temporary.c_str());
      return Placed::Done;
    }
    error = errno;
    if (error == EPERM || error == EOPNOTSUPP) {
      // Neither is offered (vfat and the like): a plain rename right after a
      // last look.
      if (exists_as_anything(path)) {
        error = EEXIST;
      } else if (::rename(temporary.c_str(), path.c_str()) == 0) {
        return Placed::Done;
      } else {
        error = errno;
      }
    }
  }
  ::unlink(temporary.c_str());
  if (error == EEXIST) return Placed::AlreadyThere;
  return std::unexpected(errno_text(error));
}

// Writes the icon file once: a file already there is kept as it is.
std::expected<void, std::string> write_icon_once(const fs::path& icon_file, std::string_view png) {
  if (exists_as_anything(icon_file)) return {};
  std::error_code error;
  if (icon_file.has_parent_path()) {
    fs::create_directories(icon_file.parent_path(), error);
    if (error) return std::unexpected(error.message());
  }
  auto temporary = write_temporary_beside(icon_file, png, 0644);
  if (!temporary) return std::unexpected(std::move(temporary.error()));
  auto placed = place_without_replacing(*temporary, icon_file);
  if (!placed) return std::unexpected(std::move(placed.error()));
  return {};
}

// Whether a session bus can be reached, without starting one: the trust mark
// lives in the desktop's metadata store, which only a session offers.
bool session_bus_present() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && address[0] != '\0') {
    return true;
  }
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  return runtime_dir != nullptr && runtime_dir[0] == '/' && exists_as_anything(fs::path(runtime_dir) / "bus");
}

// `gio set ENTRY metadata::trusted true`, which lets GNOME start the entry
// without asking. Optional: a missing, failing or hanging gio changes nothing.
void mark_trusted(const fs::path& entry) {
  if (!session_bus_present()) return;
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return;
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  }
  std::string program = "gio", verb = "set", path = entry.native(), key = "metadata::trusted", value = "true";
  char* argv[] = {program.data(), verb.data(), path.data(), key.data(), value.data(), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "gio", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) return;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

std::expected<void, std::string> ensure_desktop_shortcut_file(const ProgramShortcut& shortcut) {
  const fs::path desktop = linux_desktop::user_desktop_dir();
  if (desktop.empty()) return std::unexpected(std::string("рабочий стол: пустой путь"));
  const fs::path entry = desktop / (shortcut.name + ".desktop");
  if (exists_as_anything(entry)) return {};

  const std::string text = linux_desktop::desktop_entry_text(shortcut, shortcut.icon_file);
  // Executable: desktops that check the bit start the entry instead of
  // showing it as text.
  auto temporary = write_temporary_beside(entry, text, 0755);
  if (!temporary) return std::unexpected("Save(.desktop): " + temporary.error());
  if (shortcut.icon_file) {
    if (auto icon = write_icon_once(*shortcut.icon_file, shortcut.icon_png); !icon) {
      ::unlink(temporary->c_str());
      return std::unexpected("Save(.png): " + icon.error());
    }
  }
  auto placed = place_without_replacing(*temporary, entry);
  if (!placed) return std::unexpected("Save(.desktop): " + placed.error());
  if (*placed == Placed::AlreadyThere) return {};
  (void)sync_file(desktop);
  mark_trusted(entry);
  return {};
}

}  // namespace launcher::platform
