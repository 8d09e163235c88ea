// Whole-file reads and crash-safe whole-file writes for the launcher's own
// files (settings, seen state, caches).
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

namespace launcher {

// The launcher's own text files are a few kilobytes; a larger one is refused
// rather than read into memory.
inline constexpr std::size_t kMaxTextFileBytes = std::size_t{16} << 20;

// Every whole-file read takes a regular file only (a link is followed to
// what it names): whatever else is found at the path (a pipe, a socket, a
// device, a folder) is refused at once, without being opened, waited on or
// read for ever.

// Reads a whole regular file of at most `max_bytes`. Errors are the
// system's text ("No such file or directory", "Is a directory"), "not a
// regular file" or "file larger than N MiB".
[[nodiscard]] std::expected<std::string, std::string> read_file_bytes(const std::filesystem::path& path,
                                                                      std::size_t max_bytes);

// Reads a file as UTF-8 text. Errors are those of `read_file_bytes`, or
// "stream did not contain valid UTF-8".
[[nodiscard]] std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path,
                                                                     std::size_t max_bytes = kMaxTextFileBytes);

// The same for files that others put in place (an update folder), with the
// bound in bytes: errors are the system's text, "not a regular file", "file
// larger than N bytes" or "stream did not contain valid UTF-8".
[[nodiscard]] std::expected<std::string, std::string> read_regular_text_file(const std::filesystem::path& path,
                                                                             std::size_t max_bytes);

// Replaces `path` with `text`: creates missing parent folders, writes a
// temporary file beside the target, flushes it and renames it over the
// target, so readers see the old file or the new one, never a torn one. The
// new file keeps the old one's permissions. The temporary is created
// exclusively (nothing already under its name, a link included, is opened).
// When the folder refuses new entries but the file exists, the file is
// overwritten in place instead. A link found at `path`, symbolic or hard, is
// never written through: the rename replaces the link itself, and it is
// never overwritten in place. Errors are the system's text.
[[nodiscard]] std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                                     std::string_view text);

// Writes a file's whole content to the stream; an error text stops the write.
// May be called twice when the first place to write to fails.
using FileFiller = std::function<std::expected<void, std::string>(std::ostream& out)>;

// The same with the content streamed by `fill`, for documents too large to
// hold twice in memory.
[[nodiscard]] std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                                     const FileFiller& fill);

namespace detail {
// The same, trying `first_temporary` as the temporary file's name first.
[[nodiscard]] std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                                     const FileFiller& fill,
                                                                     const std::filesystem::path& first_temporary);
}  // namespace detail

// Whether `text` is well-formed UTF-8.
[[nodiscard]] bool is_valid_utf8(std::string_view text);

}  // namespace launcher
