#include "update/self_update.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "core/hashing.h"
#include "core/i18n.h"
#include "core/log.h"
#include "core/text.h"
#include "net/http_client.h"
#include "patch/paths.h"
#include "patch/source_location.h"
#include "platform/file_sync.h"
#include "platform/process.h"
#include "platform/system.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDefaultReference = "updater/Launcher.exe";

std::string errno_text(int code) { return std::error_code(code, std::generic_category()).message(); }

struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileClose>;

std::expected<void, std::string> write_all(std::FILE* file, std::string_view bytes) {
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
    return std::unexpected(errno_text(errno != 0 ? errno : EIO));
  }
  return {};
}

std::expected<void, std::string> download_remote(const std::string& address, std::FILE* file) {
  // Every setting at its default: no time-out, no headers of its own.
  const net::HttpClient client;
  std::optional<std::string> write_error;
  auto done = client.get_streamed(
      address, {}, [](const net::HttpResponseHead&) { return true; },
      [&](std::string_view chunk) {
        // Any status: an error page ends as a hash mismatch.
        auto written = write_all(file, chunk);
        if (!written) write_error = std::move(written.error());
        return written.has_value();
      });
  if (write_error) return std::unexpected(std::move(*write_error));
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

std::expected<void, std::string> copy_local(const fs::path& source, std::FILE* file) {
  FilePtr in(std::fopen(source.string().c_str(), "rb"));
  const auto read_error = [&](int code) {
    return std::unexpected(fmt::format("Ошибка чтения локального обновления {}: {}", source.string(), errno_text(code)));
  };
  std::error_code kind_error;
  if (fs::is_directory(source, kind_error)) return read_error(EISDIR);
  if (!in) return read_error(errno);
  std::string bytes;
  char buffer[64 * 1024];
  while (std::size_t got = std::fread(buffer, 1, sizeof buffer, in.get())) bytes.append(buffer, got);
  if (std::ferror(in.get())) return read_error(errno != 0 ? errno : EIO);
  return write_all(file, bytes);
}

// Closes the staging file and waits until its bytes are on the disk.
std::expected<void, std::string> flush_and_close(FilePtr file, const fs::path& path) {
  if (std::fflush(file.get()) != 0) return std::unexpected(errno_text(errno));
  if (std::fclose(file.release()) != 0) return std::unexpected(errno_text(errno));
  if (const std::error_code synced = platform::sync_file(path)) return std::unexpected(synced.message());
  return {};
}

bool is_absolute_address(std::string_view text) {
  const bool web_or_file =
      text.size() > 6 && (text.starts_with("http://") || text.starts_with("https://") || text.starts_with("file://"));
  return web_or_file || fs::path(text).is_absolute() || is_windows_absolute(text);
}

// Steps 1 to 13 of the install; the process is ended by the caller.
std::expected<void, std::string> install(const UpdaterVersionInfo& info) {
  const auto executable = platform::executable_path();
  if (!executable) return std::unexpected(errno_text(ENOENT));
  const fs::path staging = self_update_staging_path(*executable, platform::temp_dir());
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

std::expected<void, std::string> download_verified_update(const UpdaterVersionInfo& info, const fs::path& staging) {
  std::error_code ignored;
  fs::remove(staging, ignored);
  errno = 0;
  FilePtr file(std::fopen(staging.string().c_str(), "wb"));
  if (!file) return std::unexpected(errno_text(errno != 0 ? errno : EIO));

  const auto address = self_update_download_address(info);
  if (!address) return std::unexpected(address.error());
  const auto location = parse_update_source(*address);
  if (!location) return std::unexpected(location.error());
  auto fetched = std::holds_alternative<RemoteSource>(*location)
                     ? download_remote(*address, file.get())
                     : copy_local(std::get<LocalSource>(*location).path, file.get());
  if (!fetched) return fetched;
  if (auto closed = flush_and_close(std::move(file), staging); !closed) return closed;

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
  const auto installed = install(info);
  if (installed) platform::exit_process_now(0);
  events.send(GuiEvent::ShowModal{tr(language, "launcherUpdaterFailedTitle"), installed.error(),
                                  tr(language, "launcherUpdaterFailedHint")});
}

}  // namespace launcher
