// The task that fetches one game file: works out its address or local source
// file, fetches it into a temporary file beside the target (the ".zst" form
// first for compressed entries, resuming earlier attempts and earlier turns
// of the file in the queue), decompresses and
// hashes the bytes as they arrive, and moves the file over the target once
// its SHA-256 matched.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "patch/context.h"
#include "patch/download_progress.h"
#include "patch/manifest.h"

namespace launcher {

struct DownloadOutcome {
  // The file is in place.
  struct Installed { uint64_t index; };
  // Three attempts failed; a later cycle may cure it, and resumes from what
  // the failed transfers left in the temporary files.
  struct Retry { uint64_t index; std::string error; };
  // The download run cannot go on.
  struct Fatal { std::string error; };

  using Value = std::variant<Installed, Retry, Fatal>;

  template <class T>
    requires std::is_constructible_v<Value, T&&>
  DownloadOutcome(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit by design

  template <class T>
  [[nodiscard]] const T* get_if() const { return std::get_if<T>(&value); }

  Value value;
};

// The pauses between attempts.
struct DownloadTimings {
  // Times the number of failures so far, after a failed transfer.
  std::chrono::milliseconds transfer_retry_step{500};
  // After a failed decompression or a wrong digest.
  std::chrono::milliseconds check_retry_wait{1000};
};

// What every task of one download run shares. The run owns it and outlives
// its tasks; a task is told only the manifest index of its file.
struct DownloadRunShared {
  PatcherContext context;
  // The one manifest of the run; its base_url and the task's entry are read.
  const Manifest* manifest = nullptr;
  std::string source_label;
  std::string language;
  std::shared_ptr<DownloadProgress> progress;
  std::shared_ptr<std::atomic<uint32_t>> files_done;
  uint32_t files_total = 0;
  DownloadTimings timings;
  // Tasks in transfer now; one that runs alone hashes a large file beside
  // its transfer.
  std::shared_ptr<std::atomic<uint32_t>> transfers = std::make_shared<std::atomic<uint32_t>>(0);
  // Whether the game folder is still this run's to write (its lock still
  // the file the folder's lock name names); asked before each file is
  // installed. None: always.
  std::function<bool()> still_ours{};
};

// Fetches manifest entry `index`: up to three attempts. Ends Fatal with
// "Операция отменена" when the cancel flag is seen at an attempt's start or
// the task is aborted while it waits; a task that the run stops while the
// player cancelled nothing ends so without sending anything more. The bytes are hashed (and a ".zst"
// form decoded) as they arrive; a file that grows past the entry's size, or
// a ".zst" form past the entry's compressed_size (zstd's worst case for its
// size when the manifest gives none), is stopped there and counts as a wrong
// digest. Nothing is installed before its digest matched, nor once the
// folder is no longer the run's (`still_ours`): that ends Fatal with the
// translated "launcherLockedGameFolder".
[[nodiscard]] DownloadOutcome download_file(const DownloadRunShared& run, uint64_t index);

// "NAME.download" beside the target ("download.tmp" for a name that is not
// valid UTF-8).
[[nodiscard]] std::filesystem::path temp_download_path(const std::filesystem::path& target);
// "NAME.download.zst" beside the target ("download.tmp.zst").
[[nodiscard]] std::filesystem::path temp_download_zst_path(const std::filesystem::path& target);
// The text with ".zst" appended unless it already ends so (trailing white
// space aside).
[[nodiscard]] std::string zst_variant_url(std::string_view text);
// Removes each file in order; every failure is ignored.
void remove_temp_files(const std::vector<std::filesystem::path>& paths);
// Removes the temporary files that the task for `entry` writes under
// `game_folder`: for a file the run gives up on, whose bytes no later
// attempt of the run resumes from.
void remove_entry_temp_files(const std::filesystem::path& game_folder, const FileEntry& entry);

// Walks a manifest path for the default address: "\" counts as "/", empty
// segments are kept, and each segment's bytes other than A-Z a-z 0-9 - . _ ~
// become "%XX".
struct UrlPathSegments {
  std::string_view rest;
  bool done = false;
};
[[nodiscard]] std::optional<std::string> encode_url_path_segments_next(UrlPathSegments& segments);
// The encoded segments joined with "/".
[[nodiscard]] std::string encode_url_path(std::string_view path);

// The address of the file on a remote source: the trimmed url_override, else
// join_url(manifest base_url, path), else "{source}/game/{encoded path}".
[[nodiscard]] std::string remote_file_url(const FileEntry& entry, std::string_view manifest_base_url,
                                          std::string_view source_url);
// The file of a local source folder, by the same three rules.
[[nodiscard]] std::expected<std::filesystem::path, std::string> local_source_file(
    const std::filesystem::path& folder, const FileEntry& entry, std::string_view manifest_base_url);

}  // namespace launcher
