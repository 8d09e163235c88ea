#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "platform/file_sync.h"
#include "platform/linux/open_retrying.h"
#include "platform/linux/owned_fd.h"
#include "platform/system.h"

namespace launcher::platform {
namespace {

using linux_files::OwnedFd;

std::string errno_text(int code) { return std::error_code(code, std::generic_category()).message(); }

// What the two forked children tell the launcher through the pipe.
struct ChildReport {
  enum Kind : int32_t { Started = 1, Failed = 2 };
  int32_t kind = 0;
  int32_t value = 0;  // the program's process id, or the errno of the failed step
};

// Only async-signal-safe calls from here on: the launcher has many threads.
void report(int fd, ChildReport::Kind kind, int32_t value) {
  const ChildReport message{kind, value};
  ssize_t written = 0;
  do {
    written = ::write(fd, &message, sizeof message);
  } while (written < 0 && errno == EINTR);
}

[[noreturn]] void run_program(int report_fd, const char* program, const char* directory) {
  // Its own session: the program outlives the launcher and its terminal.
  ::setsid();
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(SIGPIPE, &default_action, nullptr);
  if (directory != nullptr && ::chdir(directory) != 0) {
    report(report_fd, ChildReport::Failed, errno);
    ::_exit(127);
  }
  // Descriptors the launcher opened without close-on-exec (sockets, files)
  // stay behind; the report pipe already closes on exec.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  char* const argv[] = {const_cast<char*>(program), nullptr};
  ::execv(program, argv);
  report(report_fd, ChildReport::Failed, errno);
  ::_exit(127);
}

// The process's file-creation mask, read without changing it (umask() would
// set it for every thread meanwhile). 022 when the system does not tell.
mode_t current_umask() {
  std::FILE* status = std::fopen("/proc/self/status", "re");
  if (status == nullptr) return 022;
  mode_t mask = 022;
  char line[256];
  while (std::fgets(line, sizeof line, status) != nullptr) {
    unsigned value = 0;
    if (std::sscanf(line, "Umask: %o", &value) == 1) {
      mask = static_cast<mode_t>(value & 0777);
      break;
    }
  }
  std::fclose(status);
  return mask;
}

}  // namespace

std::expected<void, std::string> make_startable(const std::filesystem::path& program,
                                                const StartableCheck& verified) {
  // Through one descriptor, so the file checked is the file changed; a link
  // at the path fails to open (ELOOP) and is left to the start to follow.
  const int fd = linux_files::open_retrying(program.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno == ELOOP ? std::expected<void, std::string>{} : std::unexpected(errno_text(errno));
  FileHandle file = FileHandle::adopt(fd);
  struct stat facts {};
  if (::fstat(fd, &facts) != 0) return std::unexpected(errno_text(errno));
  if (!S_ISREG(facts.st_mode) || (facts.st_mode & S_IXUSR) != 0) return {};
  // A regular file: reads may block again.
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  if (auto vouched = verified(file); !vouched) return vouched;
  const mode_t old_mode = facts.st_mode & 07777;
  mode_t added = S_IXUSR;
  if ((old_mode & S_IRGRP) != 0) added |= S_IXGRP;
  if ((old_mode & S_IROTH) != 0) added |= S_IXOTH;
  added &= ~current_umask() | S_IXUSR;
  if (::fchmod(fd, old_mode | added) != 0) return std::unexpected(errno_text(errno));
  return {};
}

std::expected<uint64_t, StartFailure> start_detached(const std::filesystem::path& program,
                                                     const std::optional<std::filesystem::path>& working_dir) {
  const auto failure = [](int code) { return std::unexpected(StartFailure{code, errno_text(code), false}); };
  // Everything the children need is made before fork: they may not allocate.
  const std::string program_text = program.string();
  const std::string directory_text = working_dir ? working_dir->string() : std::string();
  const char* directory = working_dir ? directory_text.c_str() : nullptr;

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return failure(errno);
  const pid_t middle = ::fork();
  if (middle < 0) {
    const int code = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return failure(code);
  }
  if (middle == 0) {
    // The middle child starts the program and ends at once, so the program
    // is adopted by init and never waits as a zombie of the launcher.
    ::close(fds[0]);
    const pid_t program_pid = ::fork();
    if (program_pid < 0) {
      report(fds[1], ChildReport::Failed, errno);
      ::_exit(1);
    }
    if (program_pid == 0) run_program(fds[1], program_text.c_str(), directory);
    report(fds[1], ChildReport::Started, static_cast<int32_t>(program_pid));
    ::_exit(0);
  }
  ::close(fds[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // The pipe reaches its end once the program has run exec (close-on-exec)
  // or has given up; a failure report may come before or after the id.
  std::optional<int32_t> pid;
  std::optional<int32_t> error;
  for (;;) {
    ChildReport message;
    const ssize_t got = ::read(fds[0], &message, sizeof message);
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(sizeof message)) break;
    if (message.kind == ChildReport::Started) pid = message.value;
    if (message.kind == ChildReport::Failed) error = message.value;
  }
  ::close(fds[0]);
  if (error) return failure(*error);
  if (!pid) return failure(ECHILD);
  return static_cast<uint64_t>(*pid);
}

int64_t shell_start(std::string_view /*verb*/, const std::filesystem::path& /*program*/,
                    const std::filesystem::path& /*working_dir*/) {
  return 0;
}

std::expected<void, std::string> replace_executable_file(const std::filesystem::path& target,
                                                         const std::filesystem::path& new_file) {
  struct stat old_file {};
  if (::stat(target.c_str(), &old_file) != 0) return std::unexpected(errno_text(errno));
  const mode_t mode = old_file.st_mode & 07777;
  if (::chmod(new_file.c_str(), mode) != 0) return std::unexpected(errno_text(errno));
  if (::rename(new_file.c_str(), target.c_str()) == 0) {
    (void)sync_file(target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path());
    return {};
  }
  if (errno != EXDEV) return std::unexpected(errno_text(errno));

  // Another file system: a copy beside the target is renamed over it.
  std::string temporary = (target.parent_path() / ("." + target.filename().string() + ".new-XXXXXX")).string();
  OwnedFd out(::mkstemp(temporary.data()));
  if (!out.is_open()) return std::unexpected(errno_text(errno));
  const auto give_up = [&](int code) {
    (void)out.close();
    ::unlink(temporary.c_str());
    return std::unexpected(errno_text(code));
  };
  const OwnedFd in(linux_files::open_retrying(new_file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.is_open()) return give_up(errno);
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(in.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return give_up(errno);
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(out.get(), buffer + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return give_up(errno);
      done += put;
    }
  }
  if (::fchmod(out.get(), mode) != 0 || ::fsync(out.get()) != 0) return give_up(errno);
  if (const int closed = out.close(); closed != 0) return give_up(closed);
  if (::rename(temporary.c_str(), target.c_str()) != 0) return give_up(errno);
  ::unlink(new_file.c_str());
  (void)sync_file(target.parent_path());
  return {};
}

std::expected<void, std::string> replace_running_executable(const std::filesystem::path& new_file) {
  const auto executable = executable_path();
  if (!executable) return std::unexpected(errno_text(ENOENT));
  return replace_executable_file(*executable, new_file);
}

void exit_process_now(int code) {
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace launcher::platform
