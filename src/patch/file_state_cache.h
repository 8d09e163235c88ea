// The per-user file-state cache ("file_state_cache.json"): for each manifest
// path the size, modification time and digest of its last successful hash,
// so the quick check can skip reading files that have not changed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>

#include "patch/manifest.h"

namespace launcher {

struct CachedFileState {
  uint64_t size = 0;
  uint64_t modified_unix_sec = 0;
  std::string sha256;
  uint64_t last_seen_unix_sec = 0;

  bool operator==(const CachedFileState&) const = default;
};

// Hashing for the map below, so it can be searched with a string_view.
struct PathHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view path) const { return std::hash<std::string_view>{}(path); }
};

struct FileStateCache {
  // Keyed by the manifest path exactly as the manifest writes it.
  using Entries = std::unordered_map<std::string, CachedFileState, PathHash, std::equal_to<>>;
  Entries entries;

  bool operator==(const FileStateCache&) const = default;
};

// Entries not hashed for this long are dropped, so their files get hashed again.
inline constexpr uint64_t kCacheEntryLifetimeSec = 5'184'000;  // 60 days

// Whole seconds since 1970 by the system clock; 0 when the clock is earlier.
[[nodiscard]] uint64_t unix_now_seconds();

// Reads the JSON document: keys matched exactly, unknown keys ignored, a
// repeated key refused, records also accepted as arrays of their values.
[[nodiscard]] std::expected<FileStateCache, std::string> parse_file_state_cache(std::string_view text);
// Pretty-printed with two-space indentation, entries in byte order of their
// paths, entry keys in field order; streamed entry by entry.
[[nodiscard]] std::expected<void, std::string> write_file_state_cache(std::ostream& out, const FileStateCache& cache);
[[nodiscard]] std::expected<std::string, std::string> serialize_file_state_cache(const FileStateCache& cache);

// The cache stored at `path`, read without holding the file's text; empty
// when the file is missing, unreadable or not a valid cache document.
// `as_written` tells whether the file holds exactly what
// save_file_state_cache would write for the result, so an unchanged cache
// need not be written again.
[[nodiscard]] FileStateCache load_file_state_cache(const std::filesystem::path& path, bool* as_written = nullptr);
// Replaces the file whole (creating its folder and missing parents), so a
// reader never sees half a cache; the error is the system's or the
// serialiser's text.
[[nodiscard]] std::expected<void, std::string> save_file_state_cache(const std::filesystem::path& path,
                                                                     const FileStateCache& cache);

// Removes entries last seen more than 60 days before `now_unix_sec`; gives
// how many went, and the oldest `last_seen_unix_sec` left (UINT64_MAX for none).
std::size_t prune_stale_cache_entries(FileStateCache& cache, uint64_t now_unix_sec, uint64_t* oldest_kept = nullptr);
std::size_t prune_stale_cache_entries(FileStateCache& cache);
// Whether an entry last seen at `oldest_seen` is stale at `now_unix_sec`, so
// that a prune would remove something.
[[nodiscard]] bool has_stale_cache_entries(uint64_t oldest_seen, uint64_t now_unix_sec);
// Whether there was an entry to remove.
bool remove_cache_entry(FileStateCache& cache, std::string_view path);
// A file system whose clock runs ahead of this machine's (a network share)
// stamps a write made now with a time up to this much later.
inline constexpr uint64_t kFileClockSlackSec = 60;

// Whether `cached` vouches, without hashing, for the file of `entry` whose
// modification time is `modified_unix_sec`: the same size, time and digest,
// and the file's time is not one a write around the recording could carry.
// Times are whole seconds, so a file rewritten within the second its state
// was recorded (same size, new bytes) would look unchanged; a file system
// clock running ahead moves that second up to kFileClockSlackSec later. An
// entry whose time lies in that window is not trusted, and the next hash
// records it afresh. A time further ahead (a folder copied from a machine
// whose clock ran fast) is trusted like one well before the recording.
[[nodiscard]] bool is_cache_hit(const CachedFileState& cached, const FileEntry& entry, uint64_t modified_unix_sec);
// Records a confirmed file: the manifest's size, the given time and digest, seen now.
void upsert_cache_entry(FileStateCache& cache, const FileEntry& entry, uint64_t modified_unix_sec,
                        std::string sha256);

}  // namespace launcher
