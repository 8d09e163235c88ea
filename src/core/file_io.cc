#include "core/file_io.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <system_error>

#include "platform/file_handle.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;

// Names tried for the temporary file before giving up: another writer, or a
// file or link left under the name, takes one name at a time.
constexpr int kTemporaryAttempts = 8;

std::string errno_text(int error) { return std::generic_category().message(error == 0 ? EIO : error); }

// A name beside `path` that no other writer picks at the same time.
fs::path temporary_sibling(const fs::path& path) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  auto name = path.filename();
  name += fmt::format(".tmp-{:016x}", random());
  return path.parent_path() / name;
}

// The folder's permissions forbid a new entry, though the file may still be writable.
bool folder_refused(int error) { return error == EACCES || error == EPERM; }

// Writes the whole content through `fill`, then flushes; the stream's error
// or the filler's own comes back.
std::expected<void, std::string> fill_stream(std::ofstream& out, const FileFiller& fill) {
  errno = 0;
  auto filled = fill(out);
  out.flush();
  out.close();
  if (!filled) return filled;
  if (!out) return std::unexpected(errno_text(errno));
  return {};
}

// Overwrites the existing file `path` where it is: what is left when its
// folder takes no new files. The content is made first, so a filler's error
// leaves the file alone; a link put there meanwhile is not written through.
// A write failure part-way leaves the file torn.
std::expected<void, std::string> write_in_place(const fs::path& path, const FileFiller& fill) {
  std::ostringstream content;
  if (auto filled = fill(content); !filled) return filled;
  if (!content) return std::unexpected(errno_text(ENOMEM));
  auto file = platform::open_for_writing(path, platform::WriteMode::Truncate);
  if (!file) return std::unexpected(file.error().message());
  if (const std::error_code error = file->write_all(content.view())) return std::unexpected(error.message());
  if (const std::error_code error = file->close()) return std::unexpected(error.message());
  return {};
}

// Fills the fresh file `temporary`, already created and open as `out`; its
// permissions are set before any byte lands in it.
std::expected<void, std::string> fill_temporary(std::ofstream& out, const fs::path& temporary, const FileFiller& fill,
                                                std::optional<fs::perms> mode) {
  if (mode) {
    std::error_code error;
    fs::permissions(temporary, *mode, fs::perm_options::replace, error);
    if (error) return std::unexpected(error.message());
  }
  return fill_stream(out, fill);
}

// A read's bytes when they are UTF-8 text.
std::expected<std::string, std::string> checked_utf8(std::expected<std::string, std::string> text) {
  if (text && !is_valid_utf8(*text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

// The whole regular file at `path`, of at most `max_bytes` (`too_large`
// when there are more): anything else at the path (a pipe, a socket, a
// device) is refused at once, never opened or waited on.
std::expected<std::string, std::string> read_whole_file(const fs::path& path, std::size_t max_bytes,
                                                        std::string too_large) {
  auto bytes = platform::read_regular_file(path, max_bytes);
  if (bytes) return std::move(*bytes);
  if (bytes.error() == std::errc::file_too_large) return std::unexpected(std::move(too_large));
  return std::unexpected(bytes.error().message());
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    uint32_t code = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      code = lead & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF))) return false;
    if (code >= 0xD800 && code <= 0xDFFF) return false;
    i += length;
  }
  return true;
}

std::expected<std::string, std::string> read_file_bytes(const std::filesystem::path& path, std::size_t max_bytes) {
  return read_whole_file(path, max_bytes, fmt::format("file larger than {} MiB", max_bytes >> 20));
}

std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path, std::size_t max_bytes) {
  return checked_utf8(read_file_bytes(path, max_bytes));
}

std::expected<std::string, std::string> read_regular_text_file(const std::filesystem::path& path,
                                                               std::size_t max_bytes) {
  return checked_utf8(read_whole_file(path, max_bytes, fmt::format("file larger than {} bytes", max_bytes)));
}

std::expected<void, std::string> write_file_atomically(const fs::path& path, std::string_view text) {
  return write_file_atomically(path, [text](std::ostream& out) -> std::expected<void, std::string> {
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    return {};
  });
}

std::expected<void, std::string> write_file_atomically(const fs::path& path, const FileFiller& fill) {
  return detail::write_file_atomically(path, fill, temporary_sibling(path));
}

namespace detail {

std::expected<void, std::string> write_file_atomically(const fs::path& path, const FileFiller& fill,
                                                       const fs::path& first_temporary) {
  std::error_code error;
  if (const auto parent = path.parent_path(); !parent.empty()) {
    fs::create_directories(parent, error);
    if (error) return std::unexpected(error.message());
  }
  // The file that is replaced keeps its permissions (a private file stays
  // private). A link found under the name is not that file: the rename
  // replaces the link itself, and nothing is ever written through it.
  std::optional<fs::perms> mode;
  const auto existing = fs::symlink_status(path, error);
  const bool exists = !error && fs::is_regular_file(existing);
  if (exists) mode = existing.permissions() & fs::perms::mask;

  // Exclusive creation never opens what is already there under the name, so
  // a link planted there is not followed; another name is tried instead.
  fs::path temporary = first_temporary;
  std::ofstream out;
  int open_error = 0;
  for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
    if (attempt > 0) temporary = temporary_sibling(path);
    errno = 0;
    out.open(temporary, std::ios::binary | std::ios::noreplace);
    open_error = out ? 0 : (errno == 0 ? EIO : errno);
    if (open_error != EEXIST) break;
  }
  if (open_error != 0) {
    if (exists && folder_refused(open_error)) return write_in_place(path, fill);
    return std::unexpected(errno_text(open_error));
  }

  if (auto filled = fill_temporary(out, temporary, fill, mode); !filled) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return filled;
  }
  fs::rename(temporary, path, error);
  if (error) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    if (exists && folder_refused(error.value())) return write_in_place(path, fill);
    return std::unexpected(error.message());
  }
  return {};
}

}  // namespace detail
}  // namespace launcher
