#include "platform/file_handle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "platform/linux/open_retrying.h"
#include "platform/linux/stat_identity.h"

namespace launcher::platform {
namespace {

std::error_code last_error() { return {errno != 0 ? errno : EIO, std::generic_category()}; }

using linux_files::open_retrying;

std::error_code error_of(std::errc code) { return std::make_error_code(code); }

// The kind of file a path may name where whole files are read.
class FileKindCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "file kind"; }
  std::string message(int) const override { return "not a regular file"; }
};

// The file that a caller wrote is not the one at the name any more.
class FileChangedCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "file identity"; }
  std::string message(int) const override { return "the file changed after it was checked"; }
};

// The process's file-creation mask, read without changing it (umask() would
// set it for every thread meanwhile). 022 when the system does not tell.
mode_t current_umask() {
  std::FILE* status = std::fopen("/proc/self/status", "re");
  if (status == nullptr) return 022;
  mode_t mask = 022;
  char line[256];
  while (std::fgets(line, sizeof line, status) != nullptr) {
    unsigned value = 0;
    if (std::sscanf(line, "Umask: %o", &value) == 1) {
      mask = static_cast<mode_t>(value & 0777);
      break;
    }
  }
  std::fclose(status);
  return mask;
}

// Why a file of these facts cannot be read whole; none for a regular file.
std::error_code unreadable_kind(const struct stat& info) {
  if (S_ISREG(info.st_mode)) return {};
  if (S_ISDIR(info.st_mode)) return error_of(std::errc::is_a_directory);
  if (S_ISLNK(info.st_mode)) return error_of(std::errc::too_many_symbolic_link_levels);
  return not_regular_file_error();
}

// A regular file that no other name shares: the only kind written where it
// is found.
bool is_lone_regular(const struct stat& info) { return S_ISREG(info.st_mode) && info.st_nlink == 1; }

// Removes the name itself (a link, never what it points to); a name that is
// already gone is no failure.
std::error_code remove_name(const char* name) {
  if (::unlink(name) != 0 && errno != ENOENT) return last_error();
  return {};
}

// Opens without waiting on a pipe and without making a terminal the
// process's own; nothing at the last step of the path is followed.
constexpr int kQuietOpen = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// Drops O_NONBLOCK again once the file is known to be a regular one.
void make_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

}  // namespace

FileHandle::~FileHandle() { (void)close(); }

FileHandle::FileHandle(FileHandle&& other) noexcept : native_(std::exchange(other.native_, -1)) {}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    (void)close();
    native_ = std::exchange(other.native_, -1);
  }
  return *this;
}

std::expected<uint64_t, std::error_code> FileHandle::size() const {
  struct stat info {};
  if (::fstat(static_cast<int>(native_), &info) != 0) return std::unexpected(last_error());
  return static_cast<uint64_t>(info.st_size);
}

std::expected<FileIdentity, std::error_code> FileHandle::identity() const {
  struct stat info {};
  if (::fstat(static_cast<int>(native_), &info) != 0) return std::unexpected(last_error());
  return identity_of(info);
}

std::expected<std::size_t, std::error_code> FileHandle::read(char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(native_), data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

std::expected<std::size_t, std::error_code> FileHandle::read_at(uint64_t offset, char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::pread(static_cast<int>(native_), data, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

std::error_code FileHandle::write_all(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(static_cast<int>(native_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return std::make_error_code(std::errc::io_error);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code FileHandle::sync() {
  while (::fsync(static_cast<int>(native_)) != 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

std::error_code FileHandle::close() {
  if (native_ < 0) return {};
  const int fd = static_cast<int>(std::exchange(native_, -1));
  // Linux frees the descriptor even when close reports EINTR: never retry.
  if (::close(fd) != 0 && errno != EINTR) return last_error();
  return {};
}

std::error_code not_regular_file_error() {
  static const FileKindCategory category;
  return {1, category};
}

std::error_code file_changed_error() {
  static const FileChangedCategory category;
  return {1, category};
}

uint32_t with_execute_bits(uint32_t mode) {
  mode_t added = S_IXUSR;
  if ((mode & S_IRGRP) != 0) added |= S_IXGRP;
  if ((mode & S_IROTH) != 0) added |= S_IXOTH;
  added &= ~current_umask() | S_IXUSR;
  return mode | added;
}

std::error_code install_file(const std::filesystem::path& from, const FileIdentity& written,
                             const std::filesystem::path& to, const InstallMode& mode) {
  const int fd = open_retrying(from.c_str(), O_RDONLY | kQuietOpen);
  // Nothing at the name, or a link there: not the file that was written.
  if (fd < 0) return errno == ENOENT || errno == ELOOP ? file_changed_error() : last_error();
  const FileHandle held = FileHandle::adopt(fd);
  struct stat found {};
  if (::fstat(fd, &found) != 0) return last_error();
  if (identity_of(found) != written) return file_changed_error();
  mode_t bits = mode.permissions.value_or(found.st_mode) & 07777;
  if (mode.executable) bits = with_execute_bits(bits);
  // A mode that cannot be set leaves the one the file was made with; what
  // it then may not do shows where it is used.
  if (bits != (found.st_mode & 07777)) (void)::fchmod(fd, bits);
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  struct stat placed {};
  if (::lstat(to.c_str(), &placed) != 0) return last_error();
  if (!identity_of(placed).same_file(written)) return file_changed_error();
  return {};
}

namespace {

// Opens the regular file of one name at `name` with `flags` (on top of
// kQuietOpen), emptied when `empty` is set. Nothing else is opened, and
// nothing else emptied: a name that has further names is removed and
// reported as gone (ENOENT), as is a file that vanished; a symbolic link
// fails with ELOOP, a folder with EISDIR, anything else with
// not_regular_file_error().
std::expected<FileHandle, std::error_code> open_lone_regular(const char* name, int flags, bool empty) {
  const auto refuse = [name](const struct stat& info) -> std::error_code {
    if (S_ISREG(info.st_mode)) {
      if (const std::error_code removed = remove_name(name)) return removed;
      return error_of(std::errc::no_such_file_or_directory);
    }
    return unreadable_kind(info);
  };
  struct stat found {};
  if (::lstat(name, &found) != 0) return std::unexpected(last_error());
  if (!is_lone_regular(found)) return std::unexpected(refuse(found));
  const int fd = open_retrying(name, flags | kQuietOpen);
  if (fd < 0) return std::unexpected(last_error());
  FileHandle handle = FileHandle::adopt(fd);
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return std::unexpected(last_error());
  if (!is_lone_regular(opened)) return std::unexpected(refuse(opened));
  if (empty && ::ftruncate(fd, 0) != 0) return std::unexpected(last_error());
  make_blocking(fd);
  return handle;
}

std::expected<FileHandle, std::error_code> create_exclusively(const char* name) {
  const int fd = open_retrying(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) return std::unexpected(last_error());
  return FileHandle::adopt(fd);
}

}  // namespace

std::expected<FileHandle, std::error_code> open_for_writing(const std::filesystem::path& path, WriteMode mode) {
  const char* name = path.c_str();
  if (mode == WriteMode::Append) return open_lone_regular(name, O_RDWR | O_APPEND, false);
  if (mode == WriteMode::CreateNew) return create_exclusively(name);
  // A few rounds: another program may put something under the name between
  // a removal and the creation.
  for (int round = 0; round < 3; ++round) {
    struct stat found {};
    if (::lstat(name, &found) == 0) {
      if (is_lone_regular(found)) {
        // Emptied only once the opened file is known to be that file.
        auto file = open_lone_regular(name, O_RDWR, true);
        if (file || file.error() != std::errc::no_such_file_or_directory) return file;
        continue;
      }
      if (S_ISDIR(found.st_mode)) return std::unexpected(error_of(std::errc::is_a_directory));
      if (const std::error_code removed = remove_name(name)) return std::unexpected(removed);
    } else if (errno != ENOENT) {
      return std::unexpected(last_error());
    }
    auto fresh = create_exclusively(name);
    if (fresh || fresh.error() != std::errc::file_exists) return fresh;
  }
  return std::unexpected(error_of(std::errc::too_many_symbolic_link_levels));
}

std::expected<FileHandle, std::error_code> open_for_reading(const std::filesystem::path& path, LinkPolicy links) {
  const char* name = path.c_str();
  // The kind is looked at first: opening a device may itself do something
  // (a terminal, a tape), and a pipe would wait for a writer.
  struct stat found {};
  const int looked = links == LinkPolicy::Refuse ? ::lstat(name, &found) : ::stat(name, &found);
  if (looked != 0) return std::unexpected(last_error());
  if (const std::error_code kind = unreadable_kind(found)) return std::unexpected(kind);
  // Following a link leaves O_NOFOLLOW out of the quiet open's flags.
  const int flags = links == LinkPolicy::Follow ? (kQuietOpen & ~O_NOFOLLOW) : kQuietOpen;
  const int fd = open_retrying(name, O_RDONLY | flags);
  if (fd < 0) return std::unexpected(last_error());
  FileHandle handle = FileHandle::adopt(fd);
  // What was opened may have been swapped in after the look.
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return std::unexpected(last_error());
  if (const std::error_code kind = unreadable_kind(opened)) return std::unexpected(kind);
  make_blocking(fd);
  return handle;
}

std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path,
                                                             std::size_t max_bytes) {
  auto file = open_for_reading(path, LinkPolicy::Follow);
  if (!file) return std::unexpected(file.error());
  std::string bytes;
  std::string piece(std::size_t{64} << 10, '\0');
  for (;;) {
    auto got = file->read(piece.data(), piece.size());
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return bytes;
    if (*got > max_bytes - bytes.size()) return std::unexpected(error_of(std::errc::file_too_large));
    bytes.append(piece.data(), *got);
  }
}

}  // namespace launcher::platform
