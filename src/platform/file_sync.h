// Forcing a written file's contents (or a folder's entries) to the storage
// device, so that a file renamed into place survives a crash or power loss
// whole.
#pragma once

#include <filesystem>
#include <system_error>

namespace launcher::platform {

// Waits until the data of the file (or the entries of the folder) at `path`
// are on disk.
[[nodiscard]] std::error_code sync_file(const std::filesystem::path& path);

}  // namespace launcher::platform
