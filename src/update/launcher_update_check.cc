/*
 * Asks each configured source for "updater/version.json" and offers the newest launcher build
 * above the running one. `check_launcher_update` builds one HTTP client, walks the update address
 * and then the distinct mirrors, and hands each to `ask_remote` or `ask_local` by the kind of
 * source it parses to. Both read the descriptor with the strict `DescriptorReader`, whose SAX
 * callbacks fill one `UpdaterVersionInfo` from an object or from a positional array.
 * `is_newer_version` compares dotted numeric parts to pick the winner, which is sent as
 * SelfUpdateOffer and returned.
 */
#include "update/launcher_update_check.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/file_io.h"
#include "core/json_reader.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/text.h"
#include "patch/paths.h"
#include "patch/source_location.h"

namespace launcher {
namespace {

namespace jr = json_reader;

// Named in the errors for a top-level value of the wrong type and for an array that is too short.
constexpr std::string_view kRecordName = "struct UpdaterVersionInfo";
// The order is shared by the array form and by the `slots` table in `scalar`, and the first
// `kRequiredFields` are the required ones, so `source_base_url` must stay last.
constexpr std::array<std::string_view, 5> kFields = {"version", "url", "sha256", "changelog", "source_base_url"};
// `source_base_url` may be left out; the others are required.
constexpr std::size_t kRequiredFields = 4;

// Reads one UpdaterVersionInfo through nlohmann's SAX interface.
class DescriptorReader final : public jr::RecordReader {
 public:
  explicit DescriptorReader(std::string_view text) : RecordReader(text) {}

  // `parse` drives the callbacks below; its error is passed on unchanged, and `info_` is handed
  // out only when it succeeds.
  std::expected<UpdaterVersionInfo, std::string> read() {
    if (auto parsed = parse(); !parsed) return std::unexpected(std::move(parsed.error()));
    return std::move(info_);
  }

  bool start_object(std::size_t) override { return open(State::Map, "map"); }
  bool start_array(std::size_t) override { return open(State::Array, "sequence"); }

  // An unknown key leaves `field_` at -1, so its value is skipped whatever its type; a known key
  // seen twice fails at once.
  bool key(string_t& name) override {
    if (skip_depth_ > 0) return true;
    field_ = -1;
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (kFields[i] != name) continue;
      if (seen_[i]) return fail(fmt::format("duplicate field `{}`", name));
      seen_[i] = true;
      field_ = static_cast<int>(i);
    }
    return true;
  }

  // Inside an ignored value this only closes one skip level; at depth 0 it closes the record
  // itself, which needs the four required fields.
  bool end_object() override {
    if (skip_depth_ > 0) return close_skipped();
    for (std::size_t i = 0; i < kRequiredFields; ++i) {
      if (!seen_[i]) return fail(fmt::format("missing field `{}`", kFields[i]));
    }
    return finish();
  }

  // The array form needs at least four elements; with three, the error reads "invalid length 3,
  // expected struct UpdaterVersionInfo with 5 elements".
  bool end_array() override {
    if (skip_depth_ > 0) return close_skipped();
    if (next_index_ < kRequiredFields) {
      return fail(fmt::format("invalid length {}, expected {} with {} elements", next_index_, kRecordName,
                              kFields.size()));
    }
    return finish();
  }

 private:
  enum class State { Start, Map, Array, Done };

  // Where the value that begins now goes: -1 to skip it, -2 on an error.
  int place_value(bool number) {
    if (skip_depth_ > 0) return -1;
    if (state_ == State::Map) return field_;
    if (next_index_ >= kFields.size()) {
      fail("trailing characters", number);
      return -2;
    }
    seen_[next_index_] = true;
    return static_cast<int>(next_index_++);
  }

  // The first container sets the form. A nested container where a known field's value belongs is a
  // type error; any other is skipped by depth, so {"x": {"a": [1]}} raises `skip_depth_` to 2 and
  // the two closes bring it back to 0.
  bool open(State kind, std::string_view name) {
    if (state_ == State::Start) {
      state_ = kind;
      return true;
    }
    const int field = place_value(false);
    if (field == -2) return false;
    if (field >= 0) return fail(fmt::format("invalid type: {}, expected a string", name));
    ++skip_depth_;
    return true;
  }

  bool close_skipped() {
    --skip_depth_;
    return true;
  }

  // A bare scalar at the top is refused. Skipped values may be of any type, but a known field must
  // be a string, so "version": 2 fails.
  bool scalar(jr::Scalar value, bool number) override {
    if (state_ == State::Start) {
      return fail(fmt::format("invalid type: {}, expected {}", jr::describe(value), kRecordName), number);
    }
    const int field = place_value(number);
    if (field == -2) return false;
    if (field < 0) return true;
    auto* text = std::get_if<std::string>(&value);
    if (!text) return fail(fmt::format("invalid type: {}, expected a string", jr::describe(value)), number);
    std::string* slots[] = {&info_.version, &info_.url, &info_.sha256, &info_.changelog, &info_.source_base_url};
    *slots[field] = std::move(*text);
    return true;
  }

  bool finish() {
    state_ = State::Done;
    done_ = true;
    return true;
  }

  // True only once the top-level object or array has closed.
  bool complete() const override { return done_; }

  State state_ = State::Start;
  std::array<bool, kFields.size()> seen_{};
  // The index into `kFields` of the last key read, or -1 for an unknown one.
  int field_ = -1;
  std::size_t next_index_ = 0;
  // The nesting depth inside an ignored value; while it is above 0, every callback only tracks it.
  std::size_t skip_depth_ = 0;
  UpdaterVersionInfo info_;
  bool done_ = false;
};

// The sources in the order they are asked: the update address, then every
// mirror not already listed (exact text).
std::vector<std::string> update_check_sources(const Config& config) {
  std::vector<std::string> sources{config.server.update_server_url};
  for (const std::string& mirror : config.server.mirrors) {
    if (std::find(sources.begin(), sources.end(), mirror) == sources.end()) sources.push_back(mirror);
  }
  return sources;
}

// Gives a log form like ["a", "b"], each item passed through `debug_quote`.
std::string list_literal(const std::vector<std::string>& items) {
  std::string text = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += ", ";
    text += debug_quote(items[i]);
  }
  return text + "]";
}

// What asking one source gave: a descriptor, nothing (logged), or the error
// that ends the whole check.
using SourceAnswer = std::expected<std::optional<UpdaterVersionInfo>, std::string>;

// Each failure here is logged and yields no descriptor, so the loop moves on to the next source.
// On success the descriptor's own `source_base_url` is replaced by this source's address.
SourceAnswer ask_remote(const net::HttpClient& client, const RemoteSource& source, std::string_view current_version) {
  const std::string address = fmt::format("{}/updater/version.json", source.url);
  log::info(log::kSelfUpdater, "Проверка обновления: GET {}", address);
  auto response = client.get(address, {}, {.max_body_bytes = kMaxDescriptorBytes});
  if (!response) {
    log::warn(log::kSelfUpdater, "Проверка обновления: {} — ошибка запроса: {}", address, response.error());
    return std::nullopt;
  }
  if (!response->head.is_success()) {
    log::warn(log::kSelfUpdater, "Проверка обновления: {} — HTTP {}", address, response->head.status_line());
    return std::nullopt;
  }
  auto info = parse_updater_version_info(response->body);
  if (!info) {
    log::warn(log::kSelfUpdater, "Проверка обновления: {} — ошибка парсинга JSON: {}", address, info.error());
    return std::nullopt;
  }
  log::info(log::kSelfUpdater, "Проверка обновления: сервер {} версия {} (текущая {})", address, info->version,
            current_version);
  info->source_base_url = source.url;
  return std::move(*info);
}

// The path as an absolute one, so that the install takes it as it stands
// and never joins it under the source folder a second time: a relative
// source folder is taken from the current folder, as the check read it.
std::string absolute_path_text(const std::filesystem::path& path) {
  // Windows-style absolute text such as "C:/x" is kept as it is on any platform; if `absolute`
  // fails, the text is returned unchanged.
  if (path.is_absolute() || is_windows_absolute(path.string())) return path.string();
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return error ? path.string() : absolute.string();
}

// Unreadable or unparsable files are skipped like remote failures. A `url` that the resolvers
// refuse, by contrast, returns an error that ends the whole check. An empty `url` means
// "updater/Launcher.exe" under the folder.
SourceAnswer ask_local(const LocalSource& source, std::string_view current_version) {
  const std::filesystem::path path = source.path / "updater" / "version.json";
  log::info(log::kSelfUpdater, "Проверка обновления (локально): {}", path.string());
  auto text = read_regular_text_file(path, kMaxDescriptorBytes);
  if (!text) {
    log::warn(log::kSelfUpdater, "Проверка обновления: не удалось прочитать {}: {}", path.string(), text.error());
    return std::nullopt;
  }
  auto info = parse_updater_version_info(*text);
  if (!info) {
    log::warn(log::kSelfUpdater, "Проверка обновления: ошибка парсинга {}: {}", path.string(), info.error());
    return std::nullopt;
  }
  const std::string_view reference = trim_unicode_whitespace(info->url);
  auto file = reference.empty() ? join_under_base_dir(source.path, "updater/Launcher.exe")
                                : resolve_update_file(source.path, reference);
  if (!file) return std::unexpected(std::move(file.error()));
  info->url = absolute_path_text(*file);
  info->source_base_url = source.path.string();
  log::info(log::kSelfUpdater, "Проверка обновления (локально): версия {} (текущая {})", info->version,
            current_version);
  return std::move(*info);
}

}  // namespace

// "+7" gives 7; "++7", "-1", "7a", "" and values above the uint64 range all give 0.
uint64_t parse_version_part(std::string_view part) {
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty() || part.front() == '+' || part.front() == '-') return 0;
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (error != std::errc() || end != part.data() + part.size()) return 0;
  return value;
}

// The result always has at least one element: "" gives [0] and "1.2." gives [1, 2, 0].
std::vector<uint64_t> parse_version_parts(std::string_view version) {
  std::vector<uint64_t> parts;
  for (;;) {
    const std::size_t dot = version.find('.');
    parts.push_back(parse_version_part(version.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  return parts;
}

// Parts are compared as numbers, so "1.10" is newer than "1.9", while "1.2" against "1.2.0" is not
// newer, and non-numeric parts count as 0.
bool is_newer_version(std::string_view a, std::string_view b) {
  const std::vector<uint64_t> left = parse_version_parts(a);
  const std::vector<uint64_t> right = parse_version_parts(b);
  for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
    const uint64_t x = i < left.size() ? left[i] : 0;
    const uint64_t y = i < right.size() ? right[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

UpdaterVersionInfo clone_updater_version_info(const UpdaterVersionInfo& info) {
  return UpdaterVersionInfo{info.version, info.url, info.sha256, info.changelog, info.source_base_url};
}

std::expected<UpdaterVersionInfo, std::string> parse_updater_version_info(std::string_view json) {
  return DescriptorReader(json).read();
}

std::expected<std::optional<UpdaterVersionInfo>, std::string> check_launcher_update(
    std::string_view current_version, const Config& config, const GuiEventSender& events,
    const LauncherUpdateCheckOptions& options) {
  log::info(log::kSelfUpdater, "Проверка обновления апдейтера: текущая версия {}", current_version);
  net::HttpClientSettings settings;
  settings.total_timeout = options.request_timeout;
  settings.extra_ca_file = options.extra_ca_file;
  auto client = net::HttpClient::create(std::move(settings));
  // Without a client no source is asked, not even a local one.
  if (!client) return std::unexpected(std::move(client.error()));

  const std::vector<std::string> sources = update_check_sources(config);
  log::info(log::kSelfUpdater, "Источники для проверки обновления: {}", list_literal(sources));

  std::optional<UpdaterVersionInfo> best;
  for (const std::string& text : sources) {
    // A stopped task ends at its next point of waiting: here, between two sources.
    if (this_task::stop_requested()) return std::nullopt;
    // A source text that cannot be parsed is logged and skipped rather than ending the check.
    const auto location = parse_update_source(text);
    if (!location) {
      log::warn(log::kSelfUpdater, "Проверка обновления: некорректный источник '{}': {}", text, location.error());
      continue;
    }
    SourceAnswer answer = std::holds_alternative<RemoteSource>(*location)
                              ? ask_remote(*client, std::get<RemoteSource>(*location), current_version)
                              : ask_local(std::get<LocalSource>(*location), current_version);
    // This error drops any newer build already found from an earlier source.
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (!*answer) continue;
    UpdaterVersionInfo& info = **answer;
    // Equal versions are not an update.
    if (!is_newer_version(info.version, current_version)) {
      log::info(log::kSelfUpdater, "Обновление не требуется: сервер {} <= текущая {}", info.version, current_version);
      continue;
    }
    log::info(log::kSelfUpdater, "Найдено обновление: {} > {} (источник: {})", info.version, current_version,
              info.source_base_url);
    // On a tie the earlier source keeps its place, since only a strictly newer version replaces
    // `best`.
    if (!best || is_newer_version(info.version, best->version)) best = std::move(info);
  }

  if (!best) {
    log::info(log::kSelfUpdater, "Обновление апдейтера не требуется (версия {} актуальна)", current_version);
    return std::nullopt;
  }
  log::info(log::kSelfUpdater, "Предлагаю обновление до версии {} (sha256: {})", best->version, best->sha256);
  // The GUI gets its own copy, and `best` is still returned to the caller.
  events.send(GuiEvent::SelfUpdateOffer{clone_updater_version_info(*best)});
  return best;
}

}  // namespace launcher
