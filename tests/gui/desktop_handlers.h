// Gives the test process a desktop of its own before anything asks GIO for
// a default program: one recording handler for https addresses and folders
// (none for http), so opening links and folders is real but goes nowhere.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace launcher::testing {

class DesktopHandlers {
 public:
  // Sets up the folders and the XDG variables; once per process.
  static void install();
  // What the handler was started with so far, one argument per line.
  [[nodiscard]] static std::string opened();
  // Waits until opened() holds `line`, or `limit` passes.
  [[nodiscard]] static bool wait_for_opened(const std::string& line,
                                            std::chrono::milliseconds limit = std::chrono::seconds(30));
};

}  // namespace launcher::testing
