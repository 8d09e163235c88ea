#include "core/log.h"

#include <atomic>
#include <mutex>

namespace launcher::log {
namespace {

// One lock for both streams, so records from different threads never mix and
// the order of lines on a shared console is the order of the records.
constinit std::mutex g_mutex;
constinit std::FILE* g_out = nullptr;
constinit std::FILE* g_err = nullptr;
std::atomic<bool> g_installed{false};

std::atomic<unsigned> g_next_thread_number{1};
thread_local unsigned t_thread_number = 0;

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
  }
  return "INFO";
}

}  // namespace

unsigned current_thread_number() {
  if (t_thread_number == 0) t_thread_number = g_next_thread_number.fetch_add(1);
  return t_thread_number;
}

void install() {
  std::lock_guard lock(g_mutex);
  if (g_installed.load()) return;
  g_out = stdout;
  g_err = stderr;
  (void)current_thread_number();
  g_installed.store(true);
}

std::pair<std::FILE*, std::FILE*> redirect_for_testing(std::FILE* out, std::FILE* err) {
  install();
  std::lock_guard lock(g_mutex);
  return {std::exchange(g_out, out), std::exchange(g_err, err)};
}

std::string format_record(Level level, std::string_view target, std::string_view message,
                          std::chrono::system_clock::time_point time, unsigned thread_number) {
  using namespace std::chrono;
  const auto since_midnight = floor<seconds>(time) - floor<days>(time);
  const hh_mm_ss clock(since_midnight);
  std::string line = fmt::format("{:02}:{:02}:{:02} [{}] ", clock.hours().count(), clock.minutes().count(),
                                 clock.seconds().count(), level_name(level));
  if (level == Level::Debug) line += fmt::format("({}) {}: ", thread_number, target);
  line += message;
  line += '\n';
  return line;
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!g_installed.load()) return;
  const unsigned thread_number = current_thread_number();
  std::lock_guard lock(g_mutex);
  std::FILE* stream = level == Level::Error ? g_err : g_out;
  if (stream == nullptr) return;
  const std::string line = format_record(level, target, message, std::chrono::system_clock::now(), thread_number);
  // A line that cannot be written (a reader that went away, a full disk) is
  // dropped; the next one is tried afresh.
  if (std::fwrite(line.data(), 1, line.size(), stream) != line.size() || std::fflush(stream) != 0) {
    std::clearerr(stream);
  }
}

}  // namespace launcher::log
