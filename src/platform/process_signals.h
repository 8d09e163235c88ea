// How the process reacts to the system's signals.
#pragma once

namespace launcher::platform {

// Writes to a pipe or socket whose reader has gone ("launcher | head", a log
// collector that exited) fail with an error instead of ending the process.
// Called once by main, before anything is written.
void ignore_broken_pipes();

}  // namespace launcher::platform
