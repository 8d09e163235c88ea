// What /proc tells of a running process and of the processes it started:
// the window tests and benchmarks watch the web engine's processes that the
// launcher starts.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace launcher::testing {

struct ChildProcess {
  pid_t pid = 0;
  std::string name;  // as /proc/PID/comm gives it, at most 15 bytes ("WebKitWebProces")
};

// The processes whose parent is `parent` now.
[[nodiscard]] std::vector<ChildProcess> child_processes(pid_t parent);

// The user and system time the process has used so far, in seconds; 0 once it is gone.
[[nodiscard]] double cpu_seconds(pid_t pid);

// A "kB" field of /proc/PID/status ("VmRSS", "VmHWM"); 0 once the process is gone.
[[nodiscard]] long status_kib(pid_t pid, const std::string& field);

}  // namespace launcher::testing
