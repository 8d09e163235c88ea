#include "update/self_update.h"

#include <cerrno>
#include <exception>
#include <new>
#include <optional>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "core/hashing.h"
#include "core/i18n.h"
#include "core/log.h"
#include "core/startup.h"
#include "core/text.h"
#include "net/http_client.h"
#include "patch/output_file.h"
#include "patch/paths.h"
#include "patch/source_location.h"
#include "platform/file_handle.h"
#include "platform/file_lock.h"
#include "platform/process.h"
#include "platform/system.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDefaultReference = "updater/Launcher.exe";

// Rounds of removing what has the staging name and creating the file anew:
// another program may put something there in between.
constexpr int kStagingAttempts = 3;

std::string errno_text(int code) { return std::error_code(code, std::generic_category()).message(); }

// The staging file, made afresh: what has its name is removed (a link
// itself, never what it points to) and the file created exclusively, so
// nothing put there meanwhile is opened or written through.
std::expected<OutputFile, std::string> create_staging(const fs::path& staging) {
  std::error_code error;
  for (int round = 0; round < kStagingAttempts; ++round) {
    std::error_code ignored;
    fs::remove(staging, ignored);
    auto file = OutputFile::open(staging, platform::WriteMode::CreateNew);
    if (file) return std::move(*file);
    error = file.error();
    if (error != std::errc::file_exists) break;
  }
  return std::unexpected(error.message());
}

std::expected<void, std::string> download_remote(const std::string& address, OutputFile& file,
                                                 const SelfUpdateLimits& limits) {
  // No total time-out: a slow line still gets the build. A peer that sends
  // nothing for a while, or more than any build, is given up.
  net::HttpClientSettings settings;
  settings.connect_timeout = limits.stall_timeout;
  auto client = net::HttpClient::create(std::move(settings));
  if (!client) return std::unexpected(std::move(client.error()));
  const net::RequestOptions options{.max_body_bytes = limits.max_bytes, .stall_timeout = limits.stall_timeout};
  // Set when a callback ends the transfer: an error answer (its body is not
  // the build and is not read), or a failed write.
  std::optional<std::string> stop_error;
  auto done = client->get_streamed(
      address, {},
      [&](const net::HttpResponseHead& head) {
        if (head.is_success()) return true;
        stop_error = fmt::format("Ошибка загрузки обновления {}: HTTP {}", address, head.status_line());
        return false;
      },
      [&](std::string_view chunk) {
        if (const std::error_code written = file.write(chunk)) {
          stop_error = written.message();
          return false;
        }
        return true;
      },
      options);
  if (stop_error) return std::unexpected(std::move(*stop_error));
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

// Why a local build cannot be opened, in the words of the system's texts.
std::string local_open_error(const std::error_code& error) {
  if (error == std::errc::too_many_symbolic_link_levels) return "a symbolic link is not followed";
  return error.message();
}

// Copies a regular file of at most `max_bytes` piece by piece; a pipe, a
// device or a link at the path is refused before anything is read.
std::expected<void, std::string> copy_local(const fs::path& source, OutputFile& file, uint64_t max_bytes) {
  const auto read_error = [&](std::string_view why) {
    return std::unexpected(fmt::format("Ошибка чтения локального обновления {}: {}", source.string(), why));
  };
  const auto too_large = [&] { return read_error(fmt::format("file larger than {} MiB", max_bytes >> 20)); };
  auto in = platform::open_for_reading(source, platform::LinkPolicy::Refuse);
  if (!in) return read_error(local_open_error(in.error()));
  const auto size = in->size();
  if (!size) return read_error(size.error().message());
  if (*size > max_bytes) return too_large();
  std::string buffer(std::size_t{64} << 10, '\0');
  uint64_t total = 0;
  for (;;) {
    const auto got = in->read(buffer.data(), buffer.size());
    if (!got) return read_error(got.error().message());
    if (*got == 0) return {};
    total += *got;
    // The file may grow while it is read.
    if (total > max_bytes) return too_large();
    if (const std::error_code written = file.write(std::string_view(buffer.data(), *got))) {
      return std::unexpected(written.message());
    }
  }
}

// Closes the staging file once its bytes are on the disk.
std::expected<void, std::string> sync_and_close(OutputFile& file) {
  if (const std::error_code synced = file.sync()) return std::unexpected(synced.message());
  if (const std::error_code closed = file.close()) return std::unexpected(closed.message());
  return {};
}

// A descriptor names a local file only when it came from a local folder:
// one from a web source (or from nowhere known) may not point into the
// player's file system.
std::expected<void, std::string> allowed_for_source(const UpdaterVersionInfo& info, const std::string& address) {
  const auto source = parse_update_source(info.source_base_url);
  if (!source) return std::unexpected(source.error());
  if (std::holds_alternative<LocalSource>(*source)) return {};
  return std::unexpected(fmt::format(
      "Адрес обновления {} не принят: с веб-источника обновление загружается только по http:// или https://",
      address));
}

// An address of its own: a web or file address (the scheme in any case), or
// an absolute path.
bool is_absolute_address(std::string_view text) {
  const bool web_or_file = text.size() > 6 && (has_web_scheme(text) || starts_with_ignoring_case(text, "file://"));
  return web_or_file || fs::path(text).is_absolute() || is_windows_absolute(text);
}

// The staging file's lock, removed when the install lets go of it. Not held
// when the folder cannot carry a lock file: the staging file cannot be made
// there either.
class StagingLock {
 public:
  explicit StagingLock(platform::FileLock lock) : lock_(std::move(lock)) {}
  StagingLock(StagingLock&&) = default;
  StagingLock& operator=(StagingLock&&) = delete;
  ~StagingLock() { lock_.release_removing_file(); }

 private:
  platform::FileLock lock_;
};

// Two launchers never write one staging file together: the second one to
// ask gets the translated "launcherLockedSelfUpdate" and touches nothing.
std::expected<StagingLock, std::string> lock_staging(const fs::path& staging, std::string_view language) {
  auto lock = platform::try_lock_file(update_staging_lock_path(staging));
  if (lock) return StagingLock(std::move(*lock));
  switch (lock.error().failure) {
    case platform::LockFailure::Busy:
      return std::unexpected(tr(language, "launcherLockedSelfUpdate"));
    // Where nobody can hold a lock, the staging file is written without;
    // where its folder cannot be reached, making it fails on its own.
    case platform::LockFailure::NoLocks:
    case platform::LockFailure::Unreachable:
      return StagingLock(platform::FileLock());
    // A lock this launcher may not take is one another may hold: writing
    // the staging file without it could meet that one's.
    case platform::LockFailure::Denied:
    case platform::LockFailure::NeedsWrite:
    case platform::LockFailure::NoSpace:
    case platform::LockFailure::SystemShort:
    case platform::LockFailure::Refused:
      break;
  }
  return std::unexpected(lock.error().error.message());
}

// Steps 1 to 13 of the install; the process is ended by the caller.
std::expected<void, std::string> install(const UpdaterVersionInfo& info, std::string_view language) {
  const auto executable = platform::executable_path();
  if (!executable) return std::unexpected(errno_text(ENOENT));
  const fs::path staging = self_update_staging_path(*executable, platform::temp_dir());
  const auto staging_lock = lock_staging(staging, language);
  if (!staging_lock) return std::unexpected(staging_lock.error());
  if (auto fetched = download_verified_update(info, staging); !fetched) return fetched;
  if (auto replaced = platform::replace_running_executable(staging); !replaced) {
    return std::unexpected(replace_error_message(replaced.error()));
  }
  remove_downloaded_updater(staging);
  const auto new_build = platform::executable_path();
  if (!new_build) return std::unexpected(errno_text(ENOENT));
  auto started = platform::start_detached(*new_build, std::nullopt);
  if (!started) return std::unexpected(std::move(started.error().message));
  return {};
}

}  // namespace

fs::path self_update_staging_path(const fs::path& executable, const fs::path& temp_dir) {
  if (executable.has_parent_path()) return executable.parent_path() / "launcher_update.download.exe";
  return temp_dir / "launcher_update_new.exe";
}

std::expected<std::string, std::string> self_update_download_address(const UpdaterVersionInfo& info) {
  const std::string_view url = trim_unicode_whitespace(info.url);
  if (is_absolute_address(url)) return std::string(url);
  const std::string_view reference = url.empty() ? kDefaultReference : url;
  const auto source = parse_update_source(info.source_base_url);
  if (!source) return std::unexpected(source.error());
  if (const auto* remote = std::get_if<RemoteSource>(&*source)) return join_url(remote->url, reference);
  auto file = resolve_update_file(std::get<LocalSource>(*source).path, reference);
  if (!file) return std::unexpected(std::move(file.error()));
  return file->string();
}

std::expected<void, std::string> download_verified_update(const UpdaterVersionInfo& info, const fs::path& staging,
                                                          const SelfUpdateLimits& limits) {
  auto file = create_staging(staging);
  if (!file) return std::unexpected(std::move(file.error()));

  const auto address = self_update_download_address(info);
  if (!address) return std::unexpected(address.error());
  const auto location = parse_update_source(*address);
  if (!location) return std::unexpected(location.error());
  std::expected<void, std::string> fetched;
  if (std::holds_alternative<RemoteSource>(*location)) {
    fetched = download_remote(*address, *file, limits);
  } else if (fetched = allowed_for_source(info, *address); fetched) {
    fetched = copy_local(std::get<LocalSource>(*location).path, *file, limits.max_bytes);
  }
  if (!fetched) return fetched;
  if (auto closed = sync_and_close(*file); !closed) return closed;

  const auto digest = sha256_file(staging);
  if (!digest) return std::unexpected(digest.error().message());
  if (*digest != info.sha256) return std::unexpected(std::string("Ошибка проверки целостности файла (SHA256 mismatch)"));
  return {};
}

void remove_downloaded_updater(const fs::path& staging) {
  std::error_code error;
  if (!fs::remove(staging, error) && error) {
    log::warn(log::kSelfUpdater,
              "Не удалось сразу удалить загруженный апдейтер {}: {} (при следующем запуске будет очистка)",
              staging.string(), error.message());
  }
}

std::string replace_error_message(std::string_view error) { return fmt::format("Ошибка замены файла: {}", error); }

void run_launcher_self_update(GuiEventSender events, UpdaterVersionInfo info, std::string language) {
  // Every failure ends in the dialog, one the code did not foresee as well.
  std::expected<void, std::string> installed;
  try {
    installed = install(info, language);
  } catch (const std::bad_alloc&) {
    installed = std::unexpected(std::string("Недостаточно памяти для установки обновления"));
  } catch (const std::exception& error) {
    installed = std::unexpected(fmt::format("Внутренняя ошибка установки обновления: {}", error.what()));
  } catch (...) {
    installed = std::unexpected(std::string("Внутренняя ошибка установки обновления"));
  }
  if (installed) platform::exit_process_now(0);
  events.send(GuiEvent::ShowModal{tr(language, "launcherUpdaterFailedTitle"), installed.error(),
                                  tr(language, "launcherUpdaterFailedHint")});
}

}  // namespace launcher
