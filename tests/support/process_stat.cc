/*
 * Reads /proc to list a process's children, its CPU time and its memory fields. stat_fields splits
 * /proc/PID/stat after the command name, and both child_processes and cpu_seconds index into that
 * split. A process that has gone yields no fields, so each reader then skips it or gives 0.
 */
#include "support/process_stat.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace launcher::testing {

namespace {

// The fields of /proc/PID/stat after the command name, from the state on
// (field 3 of proc(5)); empty once the process is gone.
std::vector<std::string> stat_fields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name sits in parentheses and may itself hold spaces or ')', so the split starts
  // after the last ')'; a gone process gives empty text and no ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(text.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

}  // namespace

std::vector<ChildProcess> child_processes(pid_t parent) {
  std::vector<ChildProcess> out;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    const auto fields = stat_fields(pid);
    // Index 0 is field 3, so index 1 is field 4, the parent's PID.
    if (fields.size() < 2 || fields[1] != std::to_string(parent)) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string command;
    std::getline(comm, command);
    out.push_back({pid, command});
  }
  return out;
}

double cpu_seconds(pid_t pid) {
  const auto fields = stat_fields(pid);
  // utime and stime are fields 14 and 15, in clock ticks.
  if (fields.size() < 13) return 0;
  // Since index 0 is field 3, fields 14 and 15 sit at 11 and 12; 250 ticks at 100 ticks per second
  // give 2.5 s.
  const double ticks = std::stod(fields[11]) + std::stod(fields[12]);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long status_kib(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const std::string prefix = field + ":";
  for (std::string line; std::getline(status, line);) {
    // stol skips the spaces after the colon and stops at " kB", so "VmRSS:   1234 kB" gives 1234.
    if (line.starts_with(prefix)) return std::stol(line.substr(prefix.size()));
  }
  return 0;
}

}  // namespace launcher::testing
