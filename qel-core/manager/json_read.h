#pragma once
// Strict reading of the JSON records of the registry index and the GitHub
// releases reply: listed keys only (others ignored), each at most once,
// each of its declared type.
//
//   auto doc = json_read::parse(text);               // error: the parser's message with its position
//   json_read::Record r(*doc, "struct Index");
//   auto schema = r.u32("schema", true);             // missing, duplicate, wrong type: error
//
// Plain functions on the caller's thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "result/result.h"

namespace qel_core::manager::json_read {

using Json = nlohmann::json;

/// Parses `text` whole. Objects that held a key twice remember it, so a
/// `Record` can refuse the duplicate when the key is one of its fields.
[[nodiscard]] result::Result<Json> parse(std::string_view text);

/// True for the key under which `parse` notes duplicates: skip it when
/// walking an object's members.
bool bookkeeping_key(std::string_view key);

/// One JSON object read as the record `what` ("struct Index").
class Record {
 public:
  /// Fails with an "invalid type" message when `value` is not an object.
  [[nodiscard]] static result::Result<Record> of(const Json& value, std::string_view what);

  /// The field's value, or none when it is absent and not required.
  [[nodiscard]] result::Result<const Json*> field(std::string_view key, bool required) const;
  [[nodiscard]] result::Result<std::optional<std::string>> text(std::string_view key, bool required) const;
  [[nodiscard]] result::Result<std::optional<std::uint32_t>> u32(std::string_view key, bool required) const;
  [[nodiscard]] result::Result<std::optional<bool>> boolean(std::string_view key, bool required) const;
  /// An array or object field, checked for its shape only.
  [[nodiscard]] result::Result<const Json*> array(std::string_view key, bool required) const;
  [[nodiscard]] result::Result<const Json*> object(std::string_view key, bool required) const;

 private:
  explicit Record(const Json& value) : value_(&value) {}
  const Json* value_;
};

}  // namespace qel_core::manager::json_read
