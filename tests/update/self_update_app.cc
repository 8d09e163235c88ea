// A stand-in launcher for the self-update tests.
//
// "self_update_app install URL SOURCE_BASE_URL SHA256" runs the self-update
// of the running executable as the launcher does and, when it comes back
// (a failure), prints the dialog it sent and ends with code 0.
//
// The install runs in an address space of 1 GiB, as on a machine short of
// memory: a build read whole into memory fails here instead of taking the
// test machine's memory.
//
// Started without arguments, as the self-update restarts the launcher, it
// appends one line to the file named by SELF_UPDATE_MARKER: the build tag
// found at the end of its own executable file ("#build=TAG#"), the number of
// arguments and its working folder.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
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

  rlimit address_space{};
  if (::getrlimit(RLIMIT_AS, &address_space) != 0) return 4;
  address_space.rlim_cur = std::min<rlim_t>(rlim_t{1} << 30, address_space.rlim_max);
  if (::setrlimit(RLIMIT_AS, &address_space) != 0) return 4;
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
