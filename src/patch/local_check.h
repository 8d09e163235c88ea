// The local file check: which game files are missing or differ from the
// manifest. The quick check trusts the file-state cache for unchanged files;
// the full check hashes every file of the right length on a few workers.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "patch/context.h"
#include "patch/manifest.h"

namespace launcher {

// How many files the full check hashes at once on a machine with
// `processors` processors (0: not reported).
[[nodiscard]] unsigned hash_worker_cap(unsigned processors);

// The files to download, as indices into manifest.files in manifest order
// (what download_all takes). Sends the per-file status lines, the progress of
// the check and the summary through the context's events; reads and writes
// the file-state cache while `cache_in_appdata` is on. Blocking: run it on a
// task.
[[nodiscard]] std::expected<std::vector<uint64_t>, std::string> verify_local_files(const PatcherContext& context,
                                                                                  const Manifest& manifest,
                                                                                  bool full_scan);
// The same with the processor count given instead of asked from the system.
[[nodiscard]] std::expected<std::vector<uint64_t>, std::string> verify_local_files(const PatcherContext& context,
                                                                                  const Manifest& manifest,
                                                                                  bool full_scan, unsigned processors);

struct HashedFile {
  uint64_t index = 0;  // position in the manifest's files
  std::string sha256;
};

// One file of the full check: "Операция отменена" when the cancel flag is
// set, else the digest, or "Ошибка потока хеширования: {}" /
// "Ошибка хеширования: {}".
[[nodiscard]] std::expected<HashedFile, std::string> hash_file_task(uint64_t index, const std::filesystem::path& target,
                                                                   const CancelFlag& cancel);

}  // namespace launcher
