// A stand-in launcher for the self-update tests.
//
// "self_update_app install URL SOURCE_BASE_URL SHA256" runs the self-update
// of the running executable as the launcher does and, when it comes back
// (a failure), prints the dialog it sent and ends with code 0.
//
// Started without arguments, as the self-update restarts the launcher, it
// appends one line to the file named by SELF_UPDATE_MARKER: the build tag
// found at the end of its own executable file ("#build=TAG#"), the number of
// arguments and its working folder.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/log.h"
#include "core/messages.h"
#include "update/self_update.h"

namespace {

std::string build_tag() {
  std::ifstream in("/proc/self/exe", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string tail = bytes.substr(bytes.size() > 64 ? bytes.size() - 64 : 0);
  const std::size_t start = tail.rfind("#build=");
  if (start == std::string::npos) return "none";
  const std::size_t end = tail.find('#', start + 7);
  return tail.substr(start + 7, end == std::string::npos ? std::string::npos : end - start - 7);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) {
    const char* marker = std::getenv("SELF_UPDATE_MARKER");
    if (marker == nullptr) return 3;
    std::ofstream out(marker, std::ios::app);
    out << "build=" << build_tag() << " args=" << argc - 1 << " cwd=" << std::filesystem::current_path().string()
        << "\n";
    return 0;
  }
  if (argc != 5 || std::string(argv[1]) != "install") return 2;

  launcher::log::install();
  auto [events, receiver] = launcher::make_gui_event_channel();
  launcher::UpdaterVersionInfo info{"9.9.9", argv[2], argv[4], "notes", argv[3]};
  launcher::run_launcher_self_update(events, info, "en");
  while (auto event = receiver.try_receive()) {
    if (const auto* modal = event->get_if<launcher::GuiEvent::ShowModal>()) {
      std::printf("dialog: %s | %s | %s\n", modal->title.c_str(), modal->message.c_str(),
                  modal->hint.value_or("").c_str());
    }
  }
  return 0;
}
