// Stand-in until the self-update is merged: does nothing.
#include "update/self_update.h"

namespace launcher {

void run_launcher_self_update(GuiEventSender /*events*/, UpdaterVersionInfo /*info*/, std::string /*language*/) {}

}  // namespace launcher
