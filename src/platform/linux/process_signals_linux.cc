/*
 * Sets how the process meets signals. Broken pipes are ignored, so that writes fail with an error
 * instead of ending the process. SIGINT and SIGTERM only raise a flag, which the rest of the
 * program reads through termination_requested.
 */
#include "platform/process_signals.h"

#include <csignal>

namespace launcher::platform {
namespace {

volatile std::sig_atomic_t termination_requested_ = 0;

void note_termination_request(int /*signal*/) { termination_requested_ = 1; }

}  // namespace

void ignore_broken_pipes() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

void catch_termination_requests() {
  struct sigaction action {};
  action.sa_handler = note_termination_request;
  sigemptyset(&action.sa_mask);
  // SA_RESETHAND: the second request meets the default action and ends the process.
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool termination_requested() { return termination_requested_ != 0; }

// SIGSTOP cannot be caught, so the process halts until it gets a SIGCONT.
void stop_self() { ::raise(SIGSTOP); }

}  // namespace launcher::platform
