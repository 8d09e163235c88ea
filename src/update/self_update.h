// The launcher's own update: downloads the offered build, checks it and
// replaces the running executable, then starts it.
#pragma once

#include <string>

#include "core/messages.h"

namespace launcher {

// Blocking; runs as a task of its own. Reports through `events`.
void run_launcher_self_update(GuiEventSender events, UpdaterVersionInfo info, std::string language);

}  // namespace launcher
