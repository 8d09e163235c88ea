// How the process reacts to the system's signals.
#pragma once

namespace launcher::platform {

// Writes to a pipe or socket whose reader has gone ("launcher | head", a log
// collector that exited) fail with an error instead of ending the process.
// Called once by main, before anything is written.
void ignore_broken_pipes();

// From now on an interrupt (Ctrl-C) or a termination request only marks the
// request, for a long task to see between two steps and end cleanly; a
// second one ends the process at once. Calls that were under way carry on.
void catch_termination_requests();
// Whether an interrupt or a termination request came since
// catch_termination_requests().
[[nodiscard]] bool termination_requested();

// Stops this process, as a job stop does, until it is continued: a fixed
// point in mid-run where a test of a command-line tool can act.
void stop_self();

}  // namespace launcher::platform
