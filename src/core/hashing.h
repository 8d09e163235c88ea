// SHA-256 of a file as the lower-case hex text the manifest carries, and the
// short size texts of progress labels.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace launcher {

// Streams the file through one 65,536-byte buffer. Only a regular file is
// hashed (a link is followed): anything else at the path (a device, a pipe)
// fails at once with "not a regular file". Blocking: call it from a task,
// never from the GUI thread.
[[nodiscard]] std::expected<std::string, std::error_code> sha256_file(const std::filesystem::path& path);
// "1023 B", "1.50 KB", "1024.00 KB", "1.00 MB", "2048.00 GB".
[[nodiscard]] std::string format_bytes(uint64_t bytes);

}  // namespace launcher
