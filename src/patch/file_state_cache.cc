#include "patch/file_state_cache.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <iterator>
#include <memory>
#include <sstream>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/file_io.h"
#include "platform/file_handle.h"

namespace launcher {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
// About the length of one entry as the writer lays it out (at least).
constexpr std::size_t kBytesPerEntry = 200;

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// A file read in large pieces, as the JSON reader's input: one character at
// a time without holding the whole document.
class ChunkedFile {
 public:
  // Only a regular file is opened: a device or a pipe under the cache's name
  // is never read or waited on.
  explicit ChunkedFile(const std::filesystem::path& path) {
    if (auto opened = platform::open_for_reading(path, platform::LinkPolicy::Follow)) file_ = std::move(*opened);
  }
  ChunkedFile(const ChunkedFile&) = delete;
  ChunkedFile& operator=(const ChunkedFile&) = delete;

  [[nodiscard]] bool is_open() const { return file_.is_open(); }
  [[nodiscard]] uint64_t size() const { return file_.size().value_or(0); }
  // Whether the file begins with `prefix` (looked up within its first piece).
  bool begins_with(std::string_view prefix) {
    fill();
    return std::string_view(buffer_.data(), size_).starts_with(prefix);
  }
  [[nodiscard]] bool failed() const { return failed_; }

  // The character at the read position; false at the end of the file.
  bool fill() {
    if (at_ < size_) return true;
    if (!file_.is_open() || failed_) return false;
    const auto got = file_.read_at(offset_, buffer_.data(), buffer_.size());
    failed_ = !got;
    size_ = got.value_or(0);
    offset_ += size_;
    at_ = 0;
    return size_ > 0;
  }
  [[nodiscard]] char current() const { return buffer_[at_]; }
  void next() { ++at_; }

  // The next line without its line break, kept in `carry` when it spans
  // pieces; false at the end of the file.
  bool next_line(std::string& carry, std::string_view& line) {
    carry.clear();
    while (fill()) {
      const std::string_view rest(buffer_.data() + at_, size_ - at_);
      const auto end = rest.find('\n');
      if (end != std::string_view::npos) {
        at_ += end + 1;
        if (carry.empty()) {
          line = rest.substr(0, end);
        } else {
          carry.append(rest.substr(0, end));
          line = carry;
        }
        return true;
      }
      carry.append(rest);
      at_ = size_;
    }
    // The text after the last line break is a line too, also when empty;
    // then there is none.
    if (failed() || finished_) return false;
    finished_ = true;
    line = carry;
    return true;
  }

  void rewind() {
    offset_ = 0;
    failed_ = false;
    size_ = at_ = 0;
    finished_ = false;
  }

  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    Iterator() = default;
    explicit Iterator(ChunkedFile* file) : file_(file && file->fill() ? file : nullptr) {}

    reference operator*() const { return file_->buffer_[file_->at_]; }
    Iterator& operator++() {
      file_->next();
      if (!file_->fill()) file_ = nullptr;
      return *this;
    }
    Iterator operator++(int) = delete;  // single pass: no copies of the position
    bool operator==(const Iterator& other) const { return file_ == other.file_; }

   private:
    ChunkedFile* file_ = nullptr;
  };

 private:
  platform::FileHandle file_;
  uint64_t offset_ = 0;
  bool failed_ = false;
  std::array<char, 65536> buffer_{};
  std::size_t size_ = 0;
  std::size_t at_ = 0;
  bool finished_ = false;
};

// True for a number in the writer's form: decimal digits, no leading zero,
// within 64 bits.
bool read_plain_u64(std::string_view text, uint64_t& value) {
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return false;
  uint64_t result = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (result > (UINT64_MAX - digit) / 10) return false;
    result = result * 10 + digit;
  }
  value = result;
  return true;
}

// A string the writer puts out as it is: no quote, backslash or control
// character to escape, and valid UTF-8.
bool is_plain_string(std::string_view text) {
  for (const char c : text) {
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return is_valid_utf8(text);
}

// Takes `"text"` followed by `rest` off the front of `line`.
bool take_quoted(std::string_view& line, std::string_view rest, std::string_view& text) {
  if (!line.starts_with('"')) return false;
  const auto end = line.find('"', 1);
  if (end == std::string_view::npos || line.substr(end + 1) != rest) return false;
  text = line.substr(1, end - 1);
  return is_plain_string(text);
}

// Reads, line by line, exactly the text that write_file_state_cache puts
// out for some cache, far faster than a JSON reader; any other layout (still
// valid JSON, perhaps) makes it give up, and the JSON reader takes over.
class WrittenFormReader {
 public:
  // `text_size`: the document's length, to size the map once for it.
  explicit WrittenFormReader(std::size_t text_size) { cache_.entries.reserve(text_size / kBytesPerEntry); }

  // False once the text is not in the writer's form.
  bool line(std::string_view text) {
    switch (expect_) {
      case Expect::Open: return step(text == "{", Expect::Entries);
      case Expect::Entries:
        if (text == "  \"entries\": {}") return step(true, Expect::Close);
        return step(text == "  \"entries\": {", Expect::Path);
      case Expect::Path: {
        if (!text.starts_with("    ")) return false;
        text.remove_prefix(4);
        std::string_view path;
        // Entries come in strictly ascending byte order: no repeats.
        if (!take_quoted(text, ": {", path) || (!first_ && path <= std::string_view(path_))) return false;
        path_.assign(path);
        first_ = false;
        return step(true, Expect::Size);
      }
      case Expect::Size: return number(text, "      \"size\": ", ",", state_.size, Expect::Modified);
      case Expect::Modified:
        return number(text, "      \"modified_unix_sec\": ", ",", state_.modified_unix_sec, Expect::Sha256);
      case Expect::Sha256: {
        constexpr std::string_view kLead = "      \"sha256\": ";
        if (!text.starts_with(kLead)) return false;
        text.remove_prefix(kLead.size());
        std::string_view digest;
        if (!take_quoted(text, ",", digest)) return false;
        state_.sha256.assign(digest);
        return step(true, Expect::LastSeen);
      }
      case Expect::LastSeen:
        return number(text, "      \"last_seen_unix_sec\": ", "", state_.last_seen_unix_sec, Expect::EntryEnd);
      case Expect::EntryEnd:
        if (text != "    }," && text != "    }") return false;
        cache_.entries.emplace(path_, std::move(state_));
        state_ = {};
        return step(true, text == "    }," ? Expect::Path : Expect::EntriesEnd);
      case Expect::EntriesEnd: return step(text == "  }", Expect::Close);
      case Expect::Close: return step(text == "}", Expect::End);
      case Expect::End: return false;
    }
    return false;
  }

  // The cache, when the whole text was read in the writer's form.
  std::optional<FileStateCache> finish() {
    if (expect_ != Expect::End) return std::nullopt;
    return std::move(cache_);
  }

 private:
  enum class Expect { Open, Entries, Path, Size, Modified, Sha256, LastSeen, EntryEnd, EntriesEnd, Close, End };

  bool step(bool ok, Expect next) {
    if (ok) expect_ = next;
    return ok;
  }
  bool number(std::string_view text, std::string_view lead, std::string_view tail, uint64_t& value, Expect next) {
    if (!text.starts_with(lead) || !text.ends_with(tail)) return false;
    text.remove_prefix(lead.size());
    text.remove_suffix(tail.size());
    return step(read_plain_u64(text, value), next);
  }

  Expect expect_ = Expect::Open;
  bool first_ = true;
  std::string path_;
  CachedFileState state_;
  FileStateCache cache_;
};

// Feeds `text` to the reader line by line (the last line has no line break).
std::optional<FileStateCache> read_written_form(std::string_view text) {
  WrittenFormReader reader(text.size());
  while (true) {
    const auto end = text.find('\n');
    if (!reader.line(text.substr(0, end))) return std::nullopt;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return reader.finish();
}

// Reads the cache document through nlohmann's SAX interface straight into
// the map: one pass, nothing of the document kept but the entries. The rules
// are the record readers': every object refuses a repeated key (also inside
// values that are ignored), records may be arrays of their values, unknown
// keys are skipped.
class CacheReader final : public nlohmann::json_sax<Json> {
 public:
  template <class Iterator>
  std::expected<FileStateCache, std::string> read(Iterator first, Iterator last) {
    if (!Json::sax_parse(std::move(first), std::move(last), this)) {
      return fail(error_.empty() ? std::string("invalid JSON") : error_);
    }
    return std::move(cache_);
  }

  bool null() override { return scalar(Kind::Other); }
  bool boolean(bool) override { return scalar(Kind::Other); }
  bool number_integer(number_integer_t) override { return scalar(Kind::Other); }
  bool number_unsigned(number_unsigned_t value) override {
    number_ = value;
    return scalar(Kind::Unsigned);
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(Kind::Other); }
  bool string(string_t& value) override {
    text_ = &value;
    return scalar(Kind::String);
  }
  bool binary(binary_t&) override { return scalar(Kind::Other); }

  bool start_object(std::size_t) override {
    const auto slot = take_slot();
    if (!slot) return false;
    switch (*slot) {
      case Slot::Document: return open(Frame::Root);
      case Slot::Entries: return open(Frame::Entries);
      case Slot::State: state_ = {}; return open(Frame::StateFields);
      case Slot::Ignored: return open(Frame::IgnoredObject);
      default: return refuse(fmt::format("`{}`: expected a scalar", slot_name(*slot)));
    }
  }

  bool start_array(std::size_t) override {
    const auto slot = take_slot();
    if (!slot) return false;
    switch (*slot) {
      case Slot::Document: return open(Frame::RootArray);
      case Slot::State: state_ = {}; return open(Frame::StateArray);
      case Slot::Ignored: return open(Frame::IgnoredArray);
      case Slot::Entries: return refuse("`entries`: expected a map");
      default: return refuse(fmt::format("`{}`: expected a scalar", slot_name(*slot)));
    }
  }

  bool key(string_t& name) override {
    Open& top = stack_.back();
    switch (top.frame) {
      case Frame::Entries:
        path_ = std::move(name);
        next_ = Slot::State;
        return true;
      case Frame::StateFields:
        if (const auto field = state_field(name)) {
          const auto bit = static_cast<uint8_t>(1U << static_cast<unsigned>(*field));
          if ((top.fields & bit) != 0) return refuse(fmt::format("duplicate field `{}`", name));
          top.fields |= bit;
          next_ = *field;
          return true;
        }
        next_ = Slot::Ignored;
        return remember_other_key(top, name);
      case Frame::Root:
        if (name == "entries") {
          if ((top.fields & 1U) != 0) return refuse("duplicate field `entries`");
          top.fields |= 1U;
          next_ = Slot::Entries;
          return true;
        }
        next_ = Slot::Ignored;
        return remember_other_key(top, name);
      default:
        next_ = Slot::Ignored;
        return remember_other_key(top, name);
    }
  }

  bool end_object() override {
    const Open top = std::move(stack_.back());
    stack_.pop_back();
    if (top.frame != Frame::StateFields) return true;
    if (top.fields != kAllStateFields) return refuse("missing field of struct CachedFileState");
    return add_entry();
  }

  bool end_array() override {
    const Open top = std::move(stack_.back());
    stack_.pop_back();
    if (top.frame != Frame::StateArray) return true;
    if (top.count != 4) return refuse("struct CachedFileState with 4 elements expected");
    return add_entry();
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    if (error_.empty()) error_ = error.what();
    return false;
  }

 private:
  // What the next value is to the reader.
  enum class Slot : uint8_t { Size, Modified, Sha256, LastSeen, Document, Entries, State, Ignored };
  enum class Frame : uint8_t { Root, RootArray, Entries, StateFields, StateArray, IgnoredObject, IgnoredArray };
  enum class Kind : uint8_t { Unsigned, String, Other };
  static constexpr uint8_t kAllStateFields = 0x0F;

  struct Open {
    Frame frame;
    uint8_t fields = 0;  // the state's fields, or the root's `entries`, already read
    uint32_t count = 0;  // elements so far (arrays)
    // Keys seen that are no field; created on the first one.
    std::unique_ptr<std::unordered_set<std::string>> other_keys;
  };

  static std::optional<Slot> state_field(std::string_view name) {
    if (name == "size") return Slot::Size;
    if (name == "modified_unix_sec") return Slot::Modified;
    if (name == "sha256") return Slot::Sha256;
    if (name == "last_seen_unix_sec") return Slot::LastSeen;
    return std::nullopt;
  }

  static std::string_view slot_name(Slot slot) {
    switch (slot) {
      case Slot::Size: return "size";
      case Slot::Modified: return "modified_unix_sec";
      case Slot::Sha256: return "sha256";
      case Slot::LastSeen: return "last_seen_unix_sec";
      default: return "value";
    }
  }

  bool refuse(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }

  bool open(Frame frame) {
    stack_.push_back(Open{.frame = frame, .fields = 0, .count = 0, .other_keys = nullptr});
    return true;
  }

  bool remember_other_key(Open& top, const std::string& name) {
    if (!top.other_keys) top.other_keys = std::make_unique<std::unordered_set<std::string>>();
    if (!top.other_keys->insert(name).second) return refuse(fmt::format("duplicate field `{}`", name));
    return true;
  }

  // Where the value that starts now goes, from the innermost open container.
  std::optional<Slot> take_slot() {
    if (stack_.empty()) return Slot::Document;
    Open& top = stack_.back();
    switch (top.frame) {
      case Frame::RootArray:
        if (top.count++ == 0) return Slot::Entries;
        refuse("struct FileStateCache with 1 element expected");
        return std::nullopt;
      case Frame::StateArray: {
        static constexpr std::array<Slot, 4> kOrder = {Slot::Size, Slot::Modified, Slot::Sha256, Slot::LastSeen};
        if (top.count < kOrder.size()) return kOrder[top.count++];
        refuse("struct CachedFileState with 4 elements expected");
        return std::nullopt;
      }
      case Frame::IgnoredArray: return Slot::Ignored;
      default: return next_;
    }
  }

  bool scalar(Kind kind) {
    const auto slot = take_slot();
    if (!slot) return false;
    switch (*slot) {
      case Slot::Size:
      case Slot::Modified:
      case Slot::LastSeen: {
        if (kind != Kind::Unsigned) return refuse(fmt::format("`{}`: expected u64", slot_name(*slot)));
        (*slot == Slot::Size ? state_.size : *slot == Slot::Modified ? state_.modified_unix_sec
                                                                     : state_.last_seen_unix_sec) = number_;
        return true;
      }
      case Slot::Sha256:
        if (kind != Kind::String) return refuse("`sha256`: expected a string");
        state_.sha256 = std::move(*text_);
        return true;
      case Slot::Ignored: return true;
      case Slot::Entries: return refuse("`entries`: expected a map");
      case Slot::State: return refuse("expected struct CachedFileState");
      case Slot::Document: return refuse("expected struct FileStateCache");
    }
    return false;
  }

  bool add_entry() {
    if (!cache_.entries.try_emplace(std::move(path_), std::move(state_)).second) {
      return refuse("duplicate entry in the cache");
    }
    return true;
  }

  std::vector<Open> stack_;
  Slot next_ = Slot::Ignored;
  uint64_t number_ = 0;
  string_t* text_ = nullptr;
  std::string path_;
  CachedFileState state_;
  FileStateCache cache_;
  std::string error_;
};

// A JSON string as nlohmann's writer quotes it (a throw on invalid UTF-8,
// like the writer's own).
void write_json_string(std::ostream& out, const std::string& text, Json& scratch) {
  if (is_plain_string(text)) {
    out << '"' << text << '"';
    return;
  }
  scratch.get_ref<std::string&>() = text;
  out << scratch.dump();
}

}  // namespace

uint64_t unix_now_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
}

std::expected<FileStateCache, std::string> parse_file_state_cache(std::string_view text) {
  if (auto cache = read_written_form(text)) return std::move(*cache);
  // The JSON reader would skip a byte-order mark; the cache never has one.
  if (text.starts_with(kUtf8Bom)) return fail("expected value at line 1 column 1");
  return CacheReader().read(text.begin(), text.end());
}

std::expected<void, std::string> write_file_state_cache(std::ostream& out, const FileStateCache& cache) {
  // Entries in byte order of their paths, each written as it is reached.
  std::vector<const FileStateCache::Entries::value_type*> sorted;
  sorted.reserve(cache.entries.size());
  for (const auto& item : cache.entries) sorted.push_back(&item);
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });

  Json scratch = std::string();
  try {
    if (sorted.empty()) {
      out << "{\n  \"entries\": {}\n}";
      return {};
    }
    out << "{\n  \"entries\": {";
    const char* separator = "\n";
    for (const auto* item : sorted) {
      const CachedFileState& state = item->second;
      out << separator << "    ";
      write_json_string(out, item->first, scratch);
      out << ": {\n      \"size\": " << state.size << ",\n      \"modified_unix_sec\": " << state.modified_unix_sec
          << ",\n      \"sha256\": ";
      write_json_string(out, state.sha256, scratch);
      out << ",\n      \"last_seen_unix_sec\": " << state.last_seen_unix_sec << "\n    }";
      separator = ",\n";
    }
    out << "\n  }\n}";
  } catch (const nlohmann::json::exception& error) {
    return fail(error.what());
  }
  return {};
}

std::expected<std::string, std::string> serialize_file_state_cache(const FileStateCache& cache) {
  std::ostringstream out;
  if (auto written = write_file_state_cache(out, cache); !written) return std::unexpected(written.error());
  return std::move(out).str();
}

FileStateCache load_file_state_cache(const std::filesystem::path& path, bool* as_written) {
  if (as_written != nullptr) *as_written = false;
  ChunkedFile file(path);
  if (!file.is_open()) return {};
  {
    WrittenFormReader reader(static_cast<std::size_t>(file.size()));
    std::string carry;
    std::string_view line;
    bool in_form = true;
    while (in_form && file.next_line(carry, line)) in_form = reader.line(line);
    if (in_form && !file.failed()) {
      if (auto cache = reader.finish()) {
        if (as_written != nullptr) *as_written = true;
        return std::move(*cache);
      }
    }
  }
  file.rewind();
  // A byte-order mark is refused, as in parse_file_state_cache.
  if (file.begins_with(kUtf8Bom)) return {};
  ChunkedFile::Iterator first(&file);
  const ChunkedFile::Iterator last;
  auto cache = CacheReader().read(std::move(first), last);
  if (!cache || file.failed()) return {};
  return std::move(*cache);
}

std::expected<void, std::string> save_file_state_cache(const std::filesystem::path& path,
                                                       const FileStateCache& cache) {
  return write_file_atomically(path, [&cache](std::ostream& out) { return write_file_state_cache(out, cache); });
}

std::size_t prune_stale_cache_entries(FileStateCache& cache, uint64_t now_unix_sec, uint64_t* oldest_kept) {
  const uint64_t threshold = now_unix_sec > kCacheEntryLifetimeSec ? now_unix_sec - kCacheEntryLifetimeSec : 0;
  uint64_t oldest = UINT64_MAX;
  const std::size_t removed = std::erase_if(cache.entries, [&](const auto& item) {
    const uint64_t seen = item.second.last_seen_unix_sec;
    if (seen < threshold) return true;
    oldest = std::min(oldest, seen);
    return false;
  });
  if (oldest_kept != nullptr) *oldest_kept = oldest;
  return removed;
}

bool has_stale_cache_entries(uint64_t oldest_seen, uint64_t now_unix_sec) {
  return now_unix_sec > kCacheEntryLifetimeSec && oldest_seen < now_unix_sec - kCacheEntryLifetimeSec;
}

std::size_t prune_stale_cache_entries(FileStateCache& cache) {
  return prune_stale_cache_entries(cache, unix_now_seconds(), nullptr);
}

bool remove_cache_entry(FileStateCache& cache, std::string_view path) {
  auto it = cache.entries.find(path);
  if (it == cache.entries.end()) return false;
  cache.entries.erase(it);
  return true;
}

bool is_cache_hit(const CachedFileState& cached, const FileEntry& entry, uint64_t modified_unix_sec) {
  if (cached.size != entry.size || cached.modified_unix_sec != modified_unix_sec || cached.sha256 != entry.sha256) {
    return false;
  }
  const uint64_t recorded = cached.last_seen_unix_sec;
  const bool near_recording = modified_unix_sec >= recorded && modified_unix_sec - recorded <= kFileClockSlackSec;
  return !near_recording;
}

void upsert_cache_entry(FileStateCache& cache, const FileEntry& entry, uint64_t modified_unix_sec,
                        std::string sha256) {
  cache.entries.insert_or_assign(entry.path, CachedFileState{.size = entry.size,
                                                             .modified_unix_sec = modified_unix_sec,
                                                             .sha256 = std::move(sha256),
                                                             .last_seen_unix_sec = unix_now_seconds()});
}

}  // namespace launcher
