/*
 * Runs one game update pass. It locks the game folder, removes leftover partial downloads, fetches
 * the manifest, checks the local files and downloads whatever the check lists. Every failure is
 * classified into a GUI event: cancelled, a plain failure, or a mirror failure offering the other
 * sources. The folder lock decides whether files may be written at all, and it is checked again
 * before finishing, because another launcher may take the folder over midway. The shared cancel
 * flag is cleared when a job is built.
 */
#include "update/update_job.h"

#include <array>
#include <span>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/file_io.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/text.h"
#include "patch/download_queue.h"
#include "patch/game_folder_lock.h"
#include "patch/local_check.h"
#include "patch/manifest.h"
#include "update/game_start.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;

// Phrases of the patch engine's manifest and file errors, looked for in the
// Unicode lower-case form of an error.
constexpr std::array<std::string_view, 6> kSourcePhrases = {
    "загрузки манифеста", "чтения манифеста", "парсинга манифеста",
    "манифест не найден", "manifest.sig",     "при загрузке файла",
};
// Phrases of the HTTP client's and the system's network errors, looked for
// in the ASCII lower-case form.
constexpr std::array<std::string_view, 15> kNetworkPhrases = {
    "http 404",        "status 404",        "error sending request", "connection refused", "failed to connect",
    "connection reset", "connection timed out", "timed out",          "timeout",            "dns error",
    "error resolving", "tls handshake",     "certificate",           "unexpected eof",     "broken pipe",
};

// Plain substring search; callers lower-case the text first, and the phrases are already lower
// case.
bool contains_any(std::string_view text, std::span<const std::string_view> phrases) {
  for (std::string_view phrase : phrases) {
    if (text.find(phrase) != std::string_view::npos) return true;
  }
  return false;
}

// Covers only the ranges listed: ASCII, Latin-1, Latin Extended-A, Greek, Cyrillic and its
// supplement, plus the Kelvin and Angstrom signs. Every other code point is returned unchanged.
// Example: U+0414 is in 0x410–0x42F and becomes U+0434; U+0401 is in 0x400–0x40F and becomes
// U+0451.
char32_t lower_code_point(char32_t c) {
  const auto even_to_odd = [&](char32_t first, char32_t last) { return c >= first && c <= last && (c - first) % 2 == 0; };
  if (c >= U'A' && c <= U'Z') return c + 32;
  if (c < 0x80) return c;
  if ((c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xDE)) return c + 32;
  if (even_to_odd(0x100, 0x12F) || even_to_odd(0x132, 0x137) || even_to_odd(0x14A, 0x177)) return c + 1;
  if (c >= 0x139 && c <= 0x148 && (c - 0x139) % 2 == 0) return c + 1;
  if (c >= 0x179 && c <= 0x17E && (c - 0x179) % 2 == 0) return c + 1;
  if (c == 0x178) return 0xFF;
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return c + 37;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 63;
  if ((c >= 0x391 && c <= 0x3A1) || (c >= 0x3A3 && c <= 0x3AB)) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (even_to_odd(0x460, 0x481) || even_to_odd(0x48A, 0x4BF) || even_to_odd(0x4D0, 0x52F)) return c + 1;
  if (c == 0x4C0) return 0x4CF;
  if (c >= 0x4C1 && c <= 0x4CE && (c - 0x4C1) % 2 == 0) return c + 1;
  if (c == 0x212A) return U'k';
  if (c == 0x212B) return 0xE5;
  return c;
}

// Encodes by range: 1 byte below 0x80, 2 below 0x800, 3 below 0x10000, otherwise 4.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void send_failure(const UpdateJob& job, const std::string& error) {
  // An aborted job sends nothing more.
  if (this_task::stop_requested()) return;
  job.events.send(classify_update_failure(error, *job.update_sources));
}

// Starts the client unless it was started moments ago.
void start_game_client(const UpdateJob& job, const Manifest& manifest) {
  // The guard applies only when a start tracker is present; without one the client is always
  // launched.
  if (job.client_starts && client_started_moments_ago(*job.client_starts, job.client_restart_guard, job.events)) return;
  const std::string language = job.context->settings->with([](const LauncherSettings& s) { return s.language; });
  // The start is recorded only when the launch succeeded.
  if (launch_game_client(job.config, manifest, language, job.events) && job.client_starts) {
    job.client_starts->note_start();
  }
}

}  // namespace

std::string unicode_lowercase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The length comes from the lead byte. A continuation byte (0x80–0xBF) as lead gives 0. Such
    // bytes, truncated sequences and invalid ones are copied through byte by byte.
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (length == 0 || i + length > text.size() || !is_valid_utf8(text.substr(i, length))) {
      out += text[i++];
      continue;
    }
    // Example: bytes D0 94 give length 2 and c = 0xD0 & 0x1F = 0x10, then (0x10 << 6) | 0x14 =
    // 0x414. This lowers to 0x434, written as D0 B4.
    char32_t c = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (c == 0x130) {
      out += "i\xCC\x87";  // İ lower-cases to i and a combining dot
    } else {
      append_utf8(out, lower_code_point(c));
    }
    i += length;
  }
  return out;
}

bool is_source_related_failure(std::string_view error) {
  // Cyrillic phrases need the Unicode lowering; the network phrases are ASCII, so the cheaper
  // ASCII form is enough for them.
  return contains_any(unicode_lowercase(error), kSourcePhrases) || contains_any(ascii_lowercase(error), kNetworkPhrases);
}

GuiEvent classify_update_failure(const std::string& error, const std::vector<UpdateSource>& sources) {
  // Checked first, so a cancelled job is never offered mirrors, even if its text also matches a
  // source phrase.
  if (error.find("отменена") != std::string::npos) return GuiEvent::UpdateCancelled{};
  // With fewer than two sources there is nothing to switch to, so every error becomes a plain
  // failure.
  if (sources.size() < 2 || !is_source_related_failure(error)) return GuiEvent::UpdateFailed{error};
  std::vector<MirrorChoice> choices;
  choices.reserve(sources.size());
  // Every source is offered, the current one included, in list order.
  for (const UpdateSource& source : sources) choices.push_back(MirrorChoice{source.label, source.url});
  return GuiEvent::MirrorFailed{error, std::move(choices)};
}

StaleCleanup remove_stale_downloads(const fs::path& game_folder) {
  StaleCleanup cleanup;
  std::error_code error;
  fs::recursive_directory_iterator walk(game_folder, fs::directory_options::skip_permission_denied, error);
  // An iteration error ends the walk quietly; the count so far is returned with no error.
  for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    const fs::directory_entry& entry = *walk;
    std::error_code kind_error;
    const fs::file_status status = entry.symlink_status(kind_error);
    // symlink_status is used so a link named like a download is neither followed nor removed.
    if (kind_error || fs::is_directory(status) || fs::is_symlink(status)) continue;
    const std::string name = entry.path().filename().string();
    if (!is_valid_utf8(name) || !(name.ends_with(".download") || name.ends_with(".download.zst"))) continue;
    std::error_code remove_error;
    // remove returning false without an error means the file was already gone; it is still counted
    // as removed. The first real failure stops the walk.
    if (!fs::remove(entry.path(), remove_error) && remove_error) {
      cleanup.error =
          fmt::format("Не удалось удалить временный файл {}: {}", entry.path().string(), remove_error.message());
      return cleanup;
    }
    ++cleanup.removed;
  }
  return cleanup;
}

UpdateJob make_update_job(const PatcherContext& context, GuiEventSender events, Config config,
                          UpdateSourceList update_sources, bool full_scan, bool launch_after) {
  // Clears the shared flag before the job exists, so a cancel left over from an earlier job does
  // not stop this one.
  context->cancel->clear();
  return UpdateJob{.events = std::move(events),
                   .config = std::move(config),
                   .context = context,
                   .update_sources = std::move(update_sources),
                   .full_scan = full_scan,
                   .launch_after = launch_after};
}

void run_update_job(UpdateJob job) {
  const PatcherContext& context = job.context;
  // Before anything touches the folder, the clean-up least of all: it would
  // delete the downloads of another launcher at work there.
  const auto folder_lock = lock_game_folder(context);
  if (!folder_lock) {
    if (!this_task::stop_requested()) job.events.send(GuiEvent::UpdateFailed{folder_lock.error()});
    return;
  }
  // Without the lock the folder is only read: a current game is still
  // checked and started, but the clean-up and the downloads wait for it.
  if (!folder_lock->may_write()) {
    log::warn(log::kLauncher, "Папка игры не заблокирована, файлы игры не будут изменены: {}",
              folder_lock->unlocked_reason());
  } else if (!folder_lock->held()) {
    log::warn(log::kLauncher, "Папка игры не заблокирована, обновление идёт без блокировки: {}",
              folder_lock->unlocked_reason());
  }
  const fs::path game_folder = context->config.game.game_path;
  std::error_code error;
  const fs::file_status folder_status = fs::status(game_folder, error);
  // Clean-up runs only when writing is allowed and the folder exists. A failed status query also
  // skips it.
  if (folder_lock->may_write() && !error && folder_status.type() != fs::file_type::not_found) {
    const StaleCleanup cleanup = remove_stale_downloads(game_folder);
    if (cleanup.error) {
      job.events.send(GuiEvent::LogLine{fmt::format("Не удалось очистить старые временные файлы: {}", *cleanup.error)});
    } else if (cleanup.removed > 0) {
      job.events.send(GuiEvent::LogLine{fmt::format("Удалены старые временные файлы: {}", cleanup.removed)});
    }
  }

  // Resets the progress bar and file labels before any slow step.
  job.events.send(GuiEvent::Progress{0, 0});
  job.events.send(GuiEvent::FileLabels{"", "", ""});

  auto manifest = fetch_manifest(context);
  if (!manifest) return send_failure(job, manifest.error());
  if (manifest->mandatory_update) job.events.send(GuiEvent::LogLine{"__qxi18n:launcherMandatoryUpdate"});

  auto files = verify_local_files(context, *manifest, job.full_scan);
  if (!files) return send_failure(job, files.error());

  // Another launcher that took the folder over meanwhile may have changed
  // what the check saw.
  const auto taken_over = [&] { return folder_lock->may_write() && !folder_lock->still_ours(); };
  // An empty list means nothing needs downloading.
  if (files->empty()) {
    // The folder was taken over after the check, so its "up to date" result can no longer be
    // relied on.
    if (taken_over()) return send_failure(job, locked_game_folder_message(context));
    job.events.send(GuiEvent::StatusText{"__qxi18n:launcherClientUpToDate"});
    job.events.send(GuiEvent::Progress{100, 100});
    job.events.send(GuiEvent::PatchComplete{});
    if (job.launch_after) start_game_client(job, *manifest);
  } else {
    // Files need work but the folder is read-only: the lock's refusal text is sent, and the game
    // is not started.
    if (!folder_lock->may_write()) {
      if (!this_task::stop_requested()) job.events.send(GuiEvent::UpdateFailed{folder_lock->refusal()});
      return;
    }
    DownloadQueueOptions options;
    // Lets the download queue notice a takeover while it runs.
    options.still_ours = [&] { return folder_lock->still_ours(); };
    auto downloaded = download_all(context, *manifest, *files, options);
    if (!downloaded) return send_failure(job, downloaded.error());
  }
  // Runs after either branch. With launch_after set, the client is started only in the up-to-date
  // branch above, never after downloads.
  if (job.config.game.auto_start_game && !job.launch_after) start_game_client(job, *manifest);
}

}  // namespace launcher
