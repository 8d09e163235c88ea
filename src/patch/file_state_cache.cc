#include "patch/file_state_cache.h"

#include <chrono>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/file_io.h"

namespace launcher {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// The document as a JSON value, refusing any object that repeats a key.
std::expected<Json, std::string> parse_strict(std::string_view text) {
  if (text.starts_with(kUtf8Bom)) return fail("expected value at line 1 column 1");
  std::vector<std::set<std::string, std::less<>>> open_objects;
  bool repeated = false;
  std::string repeated_key;
  const Json::parser_callback_t watch = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second && !repeated) {
          repeated = true;
          repeated_key = parsed.get<std::string>();
        }
        break;
      default:
        break;
    }
    return true;
  };
  Json value = Json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  if (value.is_discarded()) return fail("invalid JSON");
  if (repeated) return fail(fmt::format("duplicate field `{}`", repeated_key));
  return value;
}

std::expected<uint64_t, std::string> read_u64(const Json& value, std::string_view field) {
  if (!value.is_number_unsigned()) return fail(fmt::format("`{}`: expected u64", field));
  return value.get<uint64_t>();
}

std::expected<CachedFileState, std::string> read_state(const Json& value) {
  const Json* size = nullptr;
  const Json* modified = nullptr;
  const Json* sha256 = nullptr;
  const Json* last_seen = nullptr;
  if (value.is_array()) {
    if (value.size() != 4) return fail("struct CachedFileState with 4 elements expected");
    size = &value[0];
    modified = &value[1];
    sha256 = &value[2];
    last_seen = &value[3];
  } else if (value.is_object()) {
    auto field = [&](const char* key) -> const Json* {
      auto it = value.find(key);
      return it == value.end() ? nullptr : &*it;
    };
    size = field("size");
    modified = field("modified_unix_sec");
    sha256 = field("sha256");
    last_seen = field("last_seen_unix_sec");
    if (size == nullptr || modified == nullptr || sha256 == nullptr || last_seen == nullptr) {
      return fail("missing field of struct CachedFileState");
    }
  } else {
    return fail("expected struct CachedFileState");
  }

  CachedFileState state;
  auto size_value = read_u64(*size, "size");
  if (!size_value) return std::unexpected(size_value.error());
  auto modified_value = read_u64(*modified, "modified_unix_sec");
  if (!modified_value) return std::unexpected(modified_value.error());
  if (!sha256->is_string()) return fail("`sha256`: expected a string");
  auto last_seen_value = read_u64(*last_seen, "last_seen_unix_sec");
  if (!last_seen_value) return std::unexpected(last_seen_value.error());
  state.size = *size_value;
  state.modified_unix_sec = *modified_value;
  state.sha256 = sha256->get<std::string>();
  state.last_seen_unix_sec = *last_seen_value;
  return state;
}

std::expected<FileStateCache, std::string> read_cache(const Json& value) {
  const Json* entries = nullptr;
  if (value.is_array()) {
    if (value.size() > 1) return fail("struct FileStateCache with 1 element expected");
    if (value.size() == 1) entries = &value[0];
  } else if (value.is_object()) {
    auto it = value.find("entries");
    if (it != value.end()) entries = &*it;
  } else {
    return fail("expected struct FileStateCache");
  }

  FileStateCache cache;
  if (entries == nullptr) return cache;
  if (!entries->is_object()) return fail("`entries`: expected a map");
  for (const auto& [path, state_value] : entries->items()) {
    auto state = read_state(state_value);
    if (!state) return std::unexpected(state.error());
    cache.entries.emplace(path, std::move(*state));
  }
  return cache;
}

}  // namespace

uint64_t unix_now_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
}

std::expected<FileStateCache, std::string> parse_file_state_cache(std::string_view text) {
  auto value = parse_strict(text);
  if (!value) return std::unexpected(value.error());
  return read_cache(*value);
}

std::expected<std::string, std::string> serialize_file_state_cache(const FileStateCache& cache) {
  nlohmann::ordered_json entries = nlohmann::ordered_json::object();
  for (const auto& [path, state] : cache.entries) {
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    record["size"] = state.size;
    record["modified_unix_sec"] = state.modified_unix_sec;
    record["sha256"] = state.sha256;
    record["last_seen_unix_sec"] = state.last_seen_unix_sec;
    entries[path] = std::move(record);
  }
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  document["entries"] = std::move(entries);
  try {
    return document.dump(2);
  } catch (const nlohmann::json::exception& error) {
    return fail(error.what());
  }
}

FileStateCache load_file_state_cache(const std::filesystem::path& path) {
  auto text = read_text_file(path);
  if (!text) return {};
  auto cache = parse_file_state_cache(*text);
  return cache ? std::move(*cache) : FileStateCache{};
}

std::expected<void, std::string> save_file_state_cache(const std::filesystem::path& path,
                                                       const FileStateCache& cache) {
  auto text = serialize_file_state_cache(cache);
  if (!text) return std::unexpected(text.error());
  return write_file_atomically(path, *text);
}

void prune_stale_cache_entries(FileStateCache& cache, uint64_t now_unix_sec) {
  const uint64_t threshold = now_unix_sec > kCacheEntryLifetimeSec ? now_unix_sec - kCacheEntryLifetimeSec : 0;
  std::erase_if(cache.entries, [&](const auto& item) { return item.second.last_seen_unix_sec < threshold; });
}

void prune_stale_cache_entries(FileStateCache& cache) { prune_stale_cache_entries(cache, unix_now_seconds()); }

void remove_cache_entry(FileStateCache& cache, std::string_view path) {
  auto it = cache.entries.find(path);
  if (it != cache.entries.end()) cache.entries.erase(it);
}

void upsert_cache_entry(FileStateCache& cache, const FileEntry& entry, uint64_t modified_unix_sec,
                        std::string sha256) {
  cache.entries.insert_or_assign(entry.path, CachedFileState{.size = entry.size,
                                                             .modified_unix_sec = modified_unix_sec,
                                                             .sha256 = std::move(sha256),
                                                             .last_seen_unix_sec = unix_now_seconds()});
}

}  // namespace launcher
