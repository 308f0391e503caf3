/*
 * Turns JSON text into a document and reads typed fields from its objects, returning parse and
 * type failures as error texts rather than throwing. `parse` goes first: its callback leaves a
 * note in every object that repeated a key, and `field` consults that note before it looks a key
 * up. The typed readers all go through `field`, so they share its handling of duplicate and absent
 * keys and add only a type check. Records and the pointers they hand out refer into the parsed
 * document, which must outlive them.
 */
#include "qel-core/manager/json_read.h"

#include <set>
#include <vector>

#include <fmt/format.h>

#include "qel-protocol/json.h"

namespace qel_core::manager::json_read {

namespace {

// Where an object notes the keys it held twice. A document can't smuggle it
// in: a real key of this name is itself recorded and refused when read.
constexpr std::string_view kDuplicates = "\x01duplicates";

tl::unexpected<result::Error> invalid_type(const Json& value, std::string_view expected) {
  return result::fail("invalid type: {}, expected {}", qel_protocol::describe(value), expected);
}

}  // namespace

result::Result<Json> parse(std::string_view text) {
  // One entry per object still being parsed, innermost last, so a key is compared only with its
  // siblings: `{"a":{"a":1}}` holds no duplicate.
  std::vector<std::pair<std::set<std::string>, std::vector<std::string>>> open;
  const auto note = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open.emplace_back();
        break;
      case Json::parse_event_t::key: {
        auto& [seen, twice] = open.back();
        auto key = parsed.get<std::string>();
        if (!seen.insert(key).second || key == kDuplicates) twice.push_back(std::move(key));
        break;
      }
      case Json::parse_event_t::object_end:
        // Only objects that need the note get it: for `{"a":1,"a":2}` it is `["a"]`. This must
        // come before the pop, which drops the list.
        if (!open.back().second.empty()) parsed[std::string(kDuplicates)] = open.back().second;
        open.pop_back();
        break;
      default:
        break;
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), note);
  } catch (const Json::exception& e) {
    std::string message = e.what();
    // Drops the library's tag, such as `[json.exception.parse_error.101] `, and keeps the readable
    // rest.
    if (auto end = message.find("] "); message.starts_with("[json.exception.") && end != std::string::npos)
      message.erase(0, end + 2);
    return result::fail(std::move(message));
  }
}

bool bookkeeping_key(std::string_view key) { return key == kDuplicates; }

result::Result<Record> Record::of(const Json& value, std::string_view what) {
  if (!value.is_object()) return invalid_type(value, what);
  return Record(value);
}

result::Result<const Json*> Record::field(std::string_view key, bool required) const {
  // Checked before the lookup, because the parsed object holds a single value per key and would
  // look normal. A repeated key that nobody reads causes no error.
  if (auto twice = value_->find(kDuplicates); twice != value_->end())
    for (const auto& k : *twice)
      if (k == key) return result::fail("duplicate field `{}`", key);
  auto it = value_->find(key);
  if (it == value_->end()) {
    if (required) return result::fail("missing field `{}`", key);
    return nullptr;
  }
  // A JSON null counts as present, so the typed readers refuse it as a wrong type instead of
  // treating it as absent.
  return &*it;
}

result::Result<std::optional<std::string>> Record::text(std::string_view key, bool required) const {
  auto v = field(key, required);
  if (!v) return tl::unexpected(v.error());
  if (!*v) return std::nullopt;
  if (!(*v)->is_string()) return invalid_type(**v, "a string");
  return (*v)->get<std::string>();
}

result::Result<std::optional<std::uint32_t>> Record::u32(std::string_view key, bool required) const {
  auto v = field(key, required);
  if (!v) return tl::unexpected(v.error());
  if (!*v) return std::nullopt;
  const Json& j = **v;
  if (j.is_number_unsigned() && j.get<std::uint64_t>() <= UINT32_MAX) return j.get<std::uint32_t>();
  // Takes values stored as signed. Unsigned ones that were too large also arrive here and fail
  // again: 4294967296 is over the limit, and 18446744073709551615 converts to -1.
  if (j.is_number_integer() && j.get<std::int64_t>() >= 0 && j.get<std::int64_t>() <= UINT32_MAX)
    return static_cast<std::uint32_t>(j.get<std::int64_t>());
  if (j.is_number_integer()) return result::fail("invalid value: {}, expected u32", qel_protocol::describe(j));
  return invalid_type(j, "u32");
}

result::Result<std::optional<bool>> Record::boolean(std::string_view key, bool required) const {
  auto v = field(key, required);
  if (!v) return tl::unexpected(v.error());
  if (!*v) return std::nullopt;
  if (!(*v)->is_boolean()) return invalid_type(**v, "a boolean");
  return (*v)->get<bool>();
}

result::Result<const Json*> Record::array(std::string_view key, bool required) const {
  auto v = field(key, required);
  // Passes on both an error and the null pointer of an absent optional field.
  if (!v || !*v) return v;
  if (!(*v)->is_array()) return invalid_type(**v, "a sequence");
  return v;
}

result::Result<const Json*> Record::object(std::string_view key, bool required) const {
  auto v = field(key, required);
  if (!v || !*v) return v;
  if (!(*v)->is_object()) return invalid_type(**v, "a map");
  return v;
}

}  // namespace qel_core::manager::json_read
