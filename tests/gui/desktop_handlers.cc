/*
 * Builds a throwaway set of XDG data and config folders for the whole test run and points the
 * environment variables at them. In that set, a fake desktop entry is the default opener for https
 * links and directories. The opener is a shell script that appends each argument it receives as a
 * line of opened.txt. A global gtest environment installs the set before any test and deletes it
 * after all of them. opened() and wait_for_opened() read the record back.
 */
#include "desktop_handlers.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

namespace launcher::testing {
namespace {

namespace fs = std::filesystem;

fs::path& root() {
  // The path is empty until install() runs, and that emptiness is the "not installed" mark.
  static fs::path path;
  return path;
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class Environment : public ::testing::Environment {
 public:
  void SetUp() override { DesktopHandlers::install(); }
  void TearDown() override {
    std::error_code error;
    if (!root().empty()) fs::remove_all(root(), error);
  }
};

// Registering at static initialisation makes gtest run SetUp before the first test.
[[maybe_unused]] const auto* const registered = ::testing::AddGlobalTestEnvironment(new Environment);

}  // namespace

void DesktopHandlers::install() {
  // Calling install again does nothing, so it can be run both from the environment and directly.
  if (!root().empty()) return;
  std::string pattern = (fs::temp_directory_path() / "launcher-desktop-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place and creates a private directory.
  root() = ::mkdtemp(pattern.data());
  const fs::path base = root();
  ::setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (base / "system-data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (base / "config").c_str(), 1);
  ::setenv("XDG_CONFIG_DIRS", (base / "system-config").c_str(), 1);
  ::setenv("XDG_CURRENT_DESKTOP", "launcher-test", 1);
  fs::create_directories(base / "system-data");
  fs::create_directories(base / "system-config");

  const fs::path recorder = base / "record.sh";
  write(recorder, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + (base / "opened.txt").string() +
                      "'; done\n");
  // Without execute permission, the desktop entry's Exec line could not run the script.
  fs::permissions(recorder, fs::perms::owner_all);
  write(base / "data/applications/launcher-test-opener.desktop",
        "[Desktop Entry]\nType=Application\nName=Opener\nNoDisplay=true\nExec=" + recorder.string() +
            " %u\nMimeType=x-scheme-handler/https;inode/directory;\n");
  // This mimeapps.list makes the fake entry the default handler for both types.
  write(base / "config/mimeapps.list",
        "[Default Applications]\nx-scheme-handler/https=launcher-test-opener.desktop\n"
        "inode/directory=launcher-test-opener.desktop\n");
}

std::string DesktopHandlers::opened() {
  std::ifstream in(root() / "opened.txt", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool DesktopHandlers::wait_for_opened(const std::string& line, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Appending "\n" means the text must end a recorded line, not merely appear inside one.
    if (opened().find(line + "\n") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace launcher::testing
