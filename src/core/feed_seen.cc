#include "core/feed_seen.h"

#include <functional>
#include <map>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/file_io.h"
#include "core/settings.h"

namespace launcher {
namespace {

bool counts_as_seen(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_number_unsigned()) return value.get<uint64_t>() != 0;
  if (value.is_number_integer()) return value.get<int64_t>() != 0;
  return false;  // null, fractions and exponents, arrays, objects
}

// The member by reference: a payload may nest far too deep to be copied.
const nlohmann::json& member_or_null(const nlohmann::json& value, std::string_view name) {
  static const nlohmann::json kNull;
  if (!value.is_object()) return kNull;
  const auto it = value.find(name);
  return it == value.end() ? kNull : *it;
}

nlohmann::json seen_state(nlohmann::json changelog, nlohmann::json news) {
  nlohmann::json state = nlohmann::json::object();
  state["changelog"] = std::move(changelog);
  state["news"] = std::move(news);
  return state;
}

// Reads the two seen maps straight from the text, keeping nothing else of
// the document; the same filter as normalize_seen_map. Text nested deeper
// than any seen state counts as broken.
class SeenStateReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  static constexpr std::size_t kMaxDepth = 64;

  // Both maps, or none when the text is not a JSON document within the limit.
  std::optional<nlohmann::json> read(std::string_view text) {
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), this) || !root_is_object_) return std::nullopt;
    return seen_state(to_map(changelog_), to_map(news_));
  }

  bool null() override { return member_done(false); }
  bool boolean(bool value) override { return member_done(value); }
  bool number_integer(number_integer_t value) override { return member_done(value != 0); }
  bool number_unsigned(number_unsigned_t value) override { return member_done(value != 0); }
  bool number_float(number_float_t, const string_t&) override { return member_done(false); }
  bool string(string_t& value) override { return member_done(!value.empty()); }
  bool binary(binary_t&) override { return member_done(false); }

  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    if (depth_ == 1) {
      // A repeated map name starts that map afresh: the last one counts.
      map_ = name == "news" ? &news_ : name == "changelog" ? &changelog_ : nullptr;
      if (map_ != nullptr) map_->clear();
    } else if (depth_ == 2 && map_ != nullptr) {
      name_ = std::move(name);
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  using SeenMap = std::map<std::string, bool, std::less<>>;

  static nlohmann::json to_map(const SeenMap& entries) {
    nlohmann::json map = nlohmann::json::object();
    for (const auto& [name, seen] : entries) {
      if (seen) map[name] = 1;
    }
    return map;
  }

  // A value just ended at the current depth: a member of a seen map when it
  // sits directly in one.
  bool member_done(bool seen) {
    if (depth_ == 2 && map_ != nullptr && map_open_) (*map_)[name_] = seen;
    return true;
  }

  bool open(bool object) {
    if (depth_ == 0) root_is_object_ = object;
    if (depth_ == 1 && map_ != nullptr) map_open_ = object;
    if (depth_ == 2) member_done(false);  // a nested value is never seen
    return ++depth_ <= kMaxDepth;
  }

  bool close() {
    --depth_;
    if (depth_ == 1) map_open_ = false;
    return true;
  }

  std::size_t depth_ = 0;
  bool root_is_object_ = false;
  SeenMap news_;
  SeenMap changelog_;
  // The map whose member is being read, and whether it is an object.
  SeenMap* map_ = nullptr;
  bool map_open_ = false;
  std::string name_;
};

}  // namespace

nlohmann::json normalize_seen_map(const nlohmann::json& value) {
  nlohmann::json seen = nlohmann::json::object();
  if (!value.is_object()) return seen;
  for (const auto& [name, member] : value.items()) {
    if (counts_as_seen(member)) seen[name] = 1;
  }
  return seen;
}

nlohmann::json feed_seen_state_from(const nlohmann::json& payload) {
  return seen_state(normalize_seen_map(member_or_null(payload, "changelog")),
                    normalize_seen_map(member_or_null(payload, "news")));
}

std::string feed_seen_file_text(const nlohmann::json& state) {
  return state.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<void, std::string> save_feed_seen_state(const nlohmann::json& payload) {
  const std::string text = feed_seen_file_text(feed_seen_state_from(payload));
  const auto path = resolve_feed_seen_path();
  if (!path) return std::unexpected(std::string("Не удалось определить путь для feed_seen.json"));
  // The reader refuses a larger file and would forget every mark: the file
  // written before keeps what it holds instead.
  if (text.size() > kMaxTextFileBytes) {
    return std::unexpected(fmt::format("feed_seen.json не изменён: состояние просмотра ({} байт) больше {} МиБ",
                                       text.size(), kMaxTextFileBytes >> 20));
  }
  return write_file_atomically(*path, text);
}

nlohmann::json parse_feed_seen_text(std::string_view text) {
  auto state = SeenStateReader().read(text);
  return state ? std::move(*state) : feed_seen_state_from(nullptr);
}

nlohmann::json load_feed_seen_state() {
  const auto path = resolve_feed_seen_path();
  if (!path) return feed_seen_state_from(nullptr);
  const auto text = read_text_file(*path);
  if (!text) return feed_seen_state_from(nullptr);
  return parse_feed_seen_text(*text);
}

}  // namespace launcher
