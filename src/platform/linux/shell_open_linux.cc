// Opening addresses and folders through GIO, which asks the desktop which
// program handles the scheme (its default browser, its file manager).
#include <gio/gio.h>

#include "platform/shell_open.h"

namespace launcher::platform {

std::expected<void, std::string> open_uri(std::string_view uri) {
  const std::string text(uri);
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) return {};
  std::string message = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return std::unexpected(std::move(message));
}

std::expected<void, std::string> open_folder(const std::filesystem::path& folder) {
  GFile* file = g_file_new_for_path(folder.c_str());
  char* uri = g_file_get_uri(file);
  g_object_unref(file);
  auto result = open_uri(uri != nullptr ? uri : "");
  g_free(uri);
  return result;
}

// GIO hands the link to the program that the desktop environment's own
// settings name for the scheme.
std::string_view open_uri_failure_key() { return "launcherOpenLinkDesktopFailed"; }

}  // namespace launcher::platform
