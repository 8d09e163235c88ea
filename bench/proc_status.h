// Memory figures of a running process from /proc, for the window benchmarks.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

namespace launcher::bench {

// A "kB" field of /proc/PID/status ("VmRSS", "VmHWM"); 0 once the process is gone.
inline long status_kib(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const std::string prefix = field + ":";
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(prefix)) return std::stol(line.substr(prefix.size()));
  }
  return 0;
}

}  // namespace launcher::bench
