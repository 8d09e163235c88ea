// The download run: fetches every listed file on a fixed set of download
// workers fed from one queue, puts a file whose task gave up back at the end
// of the queue (six times at most), watches the cancel flag and ends with
// PatchComplete or a summary of the files it gave up on.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "patch/context.h"
#include "patch/download_file.h"
#include "patch/manifest.h"

namespace launcher {

struct DownloadQueueOptions {
  DownloadTimings timings;
  // How long one wait for a finished task lasts; the cancel flag and free
  // slots are looked at after each.
  std::chrono::milliseconds poll_interval{200};
  // The processor count to derive the cap from; the system's when absent.
  std::optional<unsigned> processors;
  // Whether the game folder is still the run's to write; asked before each
  // file is installed and before the run reports success. None: always.
  std::function<bool()> still_ours{};
};

// How many tasks run at once: the setting (1 when 0) within a cap of 4 to 14
// derived from the processor count.
[[nodiscard]] unsigned parallel_downloads(uint64_t setting, unsigned processors);

// The bytes a run moves for these entries of the manifest: compressed_size
// for a compressed entry that has one, else size; the sum saturates.
[[nodiscard]] uint64_t bytes_to_travel(const Manifest& manifest, const std::vector<uint64_t>& files);

// Fetches the manifest entries at `files` (indices into manifest.files, as
// verify_local_files gives them; a repeated index is fetched once). The
// manifest is shared with the tasks, never copied, and must live until the
// call returns. Errors: a task's Fatal text, "Операция отменена" (after
// UpdateCancelled), "Не удалось скачать {} из {} файлов", or the translated
// "launcherLockedGameFolder" once the folder is no longer the run's.
[[nodiscard]] std::expected<void, std::string> download_all(const PatcherContext& context, const Manifest& manifest,
                                                            const std::vector<uint64_t>& files,
                                                            const DownloadQueueOptions& options = {});

}  // namespace launcher
