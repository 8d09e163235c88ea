// Strict reading of TOML records for the launcher's files: exact keys, unknown
// keys ignored, table or positional-array forms, and error texts worded like
// the Rust toml reader's ("missing field `x`", "invalid type: ..., expected ...").
#pragma once

#include <toml++/toml.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace launcher::toml_record {

// A reader's fault and where in the text it lies (line 0: no position).
struct Error {
  std::string message;
  toml::source_region where;
};

template <class V>
using Result = std::expected<V, Error>;

// Parses a whole document; a syntax error comes back already formatted. Text
// that nests deeper than kMaxNestingDepth or holds non-ASCII characters where
// TOML allows none (toml_prescan.h) is refused before the TOML library sees it.
[[nodiscard]] std::expected<toml::table, std::string> parse_document(std::string_view text);

// "TOML parse error at line L, column C", the offending line with a caret
// under the fault, then the message. Without a position: the message alone.
[[nodiscard]] std::string format_error(std::string_view text, const Error& error);

// What a node holds, as a mismatch names it: "string \"x\"", "integer `5`",
// "floating point `2.5`", "boolean `true`", "sequence", "map".
[[nodiscard]] std::string describe_unexpected(const toml::node& node);
[[nodiscard]] Error invalid_type(const toml::node& node, std::string_view expected);

// A TOML basic string: quoted, with the escapes TOML requires.
[[nodiscard]] std::string quote_string(std::string_view text);

[[nodiscard]] Result<std::string> read_string(const toml::node& node);
[[nodiscard]] Result<bool> read_bool(const toml::node& node);
[[nodiscard]] Result<uint64_t> read_u64(const toml::node& node);
[[nodiscard]] Result<uint32_t> read_u32(const toml::node& node);
[[nodiscard]] Result<int32_t> read_i32(const toml::node& node);

template <class V>
using ValueReader = std::function<Result<V>(const toml::node&)>;

template <class V>
[[nodiscard]] Result<std::vector<V>> read_list(const toml::node& node, const ValueReader<V>& read_element) {
  const toml::array* array = node.as_array();
  if (array == nullptr) return std::unexpected(invalid_type(node, "a sequence"));
  std::vector<V> values;
  values.reserve(array->size());
  for (const toml::node& element : *array) {
    auto value = read_element(element);
    if (!value) return std::unexpected(std::move(value.error()));
    values.push_back(std::move(*value));
  }
  return values;
}

[[nodiscard]] Result<std::vector<std::string>> read_string_list(const toml::node& node);

// Positional elements beyond a record's last field: skipped, or a length error.
enum class ExtraElements { Ignore, Refuse };

template <class T>
struct Field {
  std::string_view key;
  bool required = true;
  std::function<std::expected<void, Error>(const toml::node&, T&)> read;
};

template <class T, class V>
[[nodiscard]] Field<T> field(std::string_view key, V T::*member, std::type_identity_t<ValueReader<V>> reader,
                             bool required = true) {
  return Field<T>{key, required, [member, reader = std::move(reader)](const toml::node& node, T& record) {
                    auto value = reader(node);
                    if (!value) return std::expected<void, Error>(std::unexpect, std::move(value.error()));
                    record.*member = std::move(*value);
                    return std::expected<void, Error>();
                  }};
}

template <class T, class V>
[[nodiscard]] Field<T> optional_field(std::string_view key, V T::*member, std::type_identity_t<ValueReader<V>> reader) {
  return field<T, V>(key, member, std::move(reader), false);
}

// A record: its name as errors show it ("ServerConfig") and its fields in
// declared order. Absent optional fields keep the value of `T{}`.
template <class T>
struct Record {
  std::string_view name;
  std::vector<Field<T>> fields;
  ExtraElements extra = ExtraElements::Ignore;
};

namespace detail {
// The table's members in the order they appear in the text.
[[nodiscard]] std::vector<std::pair<std::string_view, const toml::node*>> members_in_text_order(
    const toml::table& table);
[[nodiscard]] std::string record_length_expectation(std::string_view name, std::size_t field_count);
[[nodiscard]] std::string sequence_length_expectation(std::size_t count);
}  // namespace detail

// Reads a record from a table (by key) or an array (by position).
template <class T>
[[nodiscard]] Result<T> read_record(const toml::node& node, const Record<T>& record) {
  T value{};
  if (const toml::table* table = node.as_table()) {
    std::vector<bool> seen(record.fields.size(), false);
    for (const auto& [key, member] : detail::members_in_text_order(*table)) {
      for (std::size_t i = 0; i < record.fields.size(); ++i) {
        if (record.fields[i].key != key) continue;
        if (auto read = record.fields[i].read(*member, value); !read) return std::unexpected(std::move(read.error()));
        seen[i] = true;
        break;
      }
    }
    for (std::size_t i = 0; i < record.fields.size(); ++i) {
      if (!seen[i] && record.fields[i].required) {
        return std::unexpected(Error{"missing field `" + std::string(record.fields[i].key) + "`", node.source()});
      }
    }
    return value;
  }
  if (const toml::array* array = node.as_array()) {
    for (std::size_t i = 0; i < record.fields.size(); ++i) {
      if (i >= array->size()) {
        if (!record.fields[i].required) continue;
        return std::unexpected(Error{"invalid length " + std::to_string(i) + ", expected " +
                                         detail::record_length_expectation(record.name, record.fields.size()),
                                     node.source()});
      }
      if (auto read = record.fields[i].read(*array->get(i), value); !read) {
        return std::unexpected(std::move(read.error()));
      }
    }
    if (record.extra == ExtraElements::Refuse && array->size() > record.fields.size()) {
      return std::unexpected(Error{"invalid length " + std::to_string(array->size()) + ", expected " +
                                       detail::sequence_length_expectation(record.fields.size()),
                                   node.source()});
    }
    return value;
  }
  return std::unexpected(invalid_type(node, "struct " + std::string(record.name)));
}

// A reader for a nested record, to use as a field's value reader.
template <class T>
[[nodiscard]] ValueReader<T> record_reader(Record<T> record) {
  return [record = std::move(record)](const toml::node& node) { return read_record(node, record); };
}

// Parses `text` and reads the root table as `record`; every error formatted.
template <class T>
[[nodiscard]] std::expected<T, std::string> read_document(std::string_view text, const Record<T>& record) {
  auto document = parse_document(text);
  if (!document) return std::unexpected(std::move(document.error()));
  auto value = read_record(static_cast<const toml::node&>(*document), record);
  if (!value) return std::unexpected(format_error(text, value.error()));
  return std::move(*value);
}

}  // namespace launcher::toml_record
