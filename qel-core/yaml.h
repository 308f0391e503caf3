#pragma once
// YAML as the loader sees it: a tree of `Value`s typed by the YAML 1.2 core
// schema (null, bool, int, float, string, sequence, mapping) plus tagged
// values for non-standard tags. yaml-cpp does the parsing; `YamlFile` adds
// the `<<` merge, string keys and `line_of` for pointing at a key.
//
//   auto file = yaml::YamlFile::load(root / rel, rel, diags);
//   if (!file) return;  // a diagnostic was pushed
//   if (const Value* v = file->value.untag().get("name"))
//     if (const std::string* s = v->as_string()) ...

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "qel-core/diag.h"

namespace qel_core::yaml {

struct Value;
struct Entry;
using Sequence = std::vector<Value>;
using Mapping = std::vector<Entry>;  // file order

/// A value under a non-standard tag (`!secret x`). Copies deeply.
struct Tagged {
  std::string tag;
  std::unique_ptr<Value> inner;

  Tagged(std::string tag, Value inner);
  Tagged(const Tagged& other);
  Tagged& operator=(const Tagged& other);
  Tagged(Tagged&&) noexcept = default;
  Tagged& operator=(Tagged&&) noexcept = default;
};

struct Null {
  friend bool operator==(Null, Null) { return true; }
};

struct Value {
  std::variant<Null, bool, std::int64_t, std::uint64_t, double, std::string, Sequence, Mapping,
               Tagged>
      data;

  Value() = default;
  template <class T>
    requires std::is_constructible_v<decltype(data), T&&>
  Value(T&& v) : data(std::forward<T>(v)) {}
  Value(const char* s);
  Value(int i);

  bool is_null() const { return std::holds_alternative<Null>(data); }
  bool is_bool() const { return std::holds_alternative<bool>(data); }
  bool is_int() const {
    return std::holds_alternative<std::int64_t>(data) ||
           std::holds_alternative<std::uint64_t>(data);
  }
  bool is_number() const { return is_int() || std::holds_alternative<double>(data); }
  bool is_string() const { return std::holds_alternative<std::string>(data); }
  bool is_seq() const { return std::holds_alternative<Sequence>(data); }
  bool is_map() const { return std::holds_alternative<Mapping>(data); }
  bool is_tagged() const { return std::holds_alternative<Tagged>(data); }

  /// The value under every tag (the value itself when untagged).
  const Value& untag() const;
  Value& untag();

  const std::string* as_string() const { return std::get_if<std::string>(&data); }
  const bool* as_bool() const { return std::get_if<bool>(&data); }
  const Sequence* as_seq() const { return std::get_if<Sequence>(&data); }
  const Mapping* as_map() const { return std::get_if<Mapping>(&data); }
  Mapping* as_map() { return std::get_if<Mapping>(&data); }
  /// A whole number that fits `std::uint64_t` (negative numbers give none).
  std::optional<std::uint64_t> as_u64() const;

  /// For a mapping: the value of the first entry whose key (tags unwrapped)
  /// is the string `key`; none when absent or this is no mapping.
  const Value* get(std::string_view key) const;
  bool has(std::string_view key) const { return get(key) != nullptr; }
};

struct Entry {
  Value key;
  Value value;
};

inline Value::Value(const char* s) : data(std::string(s)) {}
inline Value::Value(int i) : data(std::int64_t{i}) {}

/// Key text when the key (tags unwrapped) is a string.
const std::string* key_text(const Entry& e);

/// Text of a scalar where a name is wanted: strings, booleans, numbers.
std::optional<std::string> scalar_str(const Value& v);

/// What a value is, for "invalid type: {}, expected ..." messages: "unit
/// value", "boolean `true`", "string \"x\"", "number `5`", "sequence" or
/// "map" (tags unwrapped).
std::string found(const Value& value);

/// Resolves `<<` merge keys in place; the mapping's own keys win, then the
/// earlier merged mapping. Returns the error text on a bad merge value.
std::optional<std::string> merge_keys(Value& v);

/// Turns every mapping key into text; false when a key is a list, a mapping
/// or a tagged value.
bool string_keys(Value& v);

/// `text` as one YAML scalar on one line that reads back as the same string:
/// plain where it would, else double-quoted ("5432", "true", "null",
/// "{{ env_var('X') }}", "a: b" and "#x" all need the quotes).
std::string scalar_text(std::string_view text);

/// JSON of a value: tags are unwrapped (the tagged value converts as what it
/// tags) and non-finite floats are kept as doubles, so every value converts
/// and nothing written disappears.
nlohmann::ordered_json to_json(const Value& v);

/// One parsed YAML file. Shared (by `shared_ptr`) by every record made from it.
struct YamlFile {
  std::filesystem::path path;  // as recorded in diagnostics
  std::string text;
  Value value;

  /// Reads and parses; on failure pushes "io-error" or "yaml-syntax" and
  /// gives none.
  static std::optional<YamlFile> load(const std::filesystem::path& read_path,
                                      std::filesystem::path recorded, diag::Diagnostics& diags);
  static std::optional<YamlFile> parse(std::string text, std::filesystem::path recorded,
                                       diag::Diagnostics& diags);

  /// 1-based line of the first line at or after `from` that holds `key` as a
  /// mapping key (bare or quoted, after list markers); matched as text.
  std::optional<std::uint64_t> line_of(std::string_view key,
                                       std::optional<std::uint64_t> from = std::nullopt) const;
};

}  // namespace qel_core::yaml
