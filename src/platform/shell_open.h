// Handing an address or a folder to the program the desktop chose for it (the
// default browser, the file manager), never through a shell command line.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace launcher::platform {

// Opens `uri` with the desktop's default handler for its scheme, without
// waiting for it. The error is the system's text.
[[nodiscard]] std::expected<void, std::string> open_uri(std::string_view uri);
// Opens `folder` in the desktop's file manager, without waiting for it.
[[nodiscard]] std::expected<void, std::string> open_folder(const std::filesystem::path& folder);
// The translation key of the sentence that tells the player open_uri failed
// for the link in its "{url}": it names what this system asked to open it.
[[nodiscard]] std::string_view open_uri_failure_key();

}  // namespace launcher::platform
