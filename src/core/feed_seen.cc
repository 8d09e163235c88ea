#include "core/feed_seen.h"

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

nlohmann::json member_or_null(const nlohmann::json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(name);
  return it == value.end() ? nlohmann::json() : *it;
}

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
  return nlohmann::json{{"changelog", normalize_seen_map(member_or_null(payload, "changelog"))},
                        {"news", normalize_seen_map(member_or_null(payload, "news"))}};
}

std::string feed_seen_file_text(const nlohmann::json& state) {
  return state.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<void, std::string> save_feed_seen_state(const nlohmann::json& payload) {
  const std::string text = feed_seen_file_text(feed_seen_state_from(payload));
  const auto path = resolve_feed_seen_path();
  if (!path) return std::unexpected(std::string("Не удалось определить путь для feed_seen.json"));
  return write_file_atomically(*path, text);
}

nlohmann::json parse_feed_seen_text(std::string_view text) {
  const auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  return feed_seen_state_from(value.is_discarded() ? nlohmann::json() : value);
}

nlohmann::json load_feed_seen_state() {
  const auto path = resolve_feed_seen_path();
  if (!path) return feed_seen_state_from(nullptr);
  const auto text = read_text_file(*path);
  if (!text) return feed_seen_state_from(nullptr);
  return parse_feed_seen_text(*text);
}

}  // namespace launcher
