/*
 * Reads the template payload from JSON into a Payload with its bindings. Each record is described
 * by a table of fields whose readers check the JSON type and store the value in the record being
 * built. read_record runs such a table over an object by key or over an array by position, and
 * read_payload calls read_binding for each item of its bindings. The first error stops the reading
 * and is passed up.
 */
#include "plugins/format-xlsx/templates/payload.h"

#include <array>
#include <functional>
#include <string_view>

#include <fmt/format.h>

namespace qel_format_xlsx::templates {

namespace {

using qel_protocol::Json;

tl::unexpected<result::Error> invalid_type(const Json& value, std::string_view expected) {
  return result::fail("invalid type: {}, expected {}", qel_protocol::describe(value), expected);
}

// Nothing is converted: a number such as 5 is refused, not turned into "5".
result::Result<std::string> text(const Json& value) {
  if (!value.is_string()) return invalid_type(value, "a string");
  return value.get<std::string>();
}

// Null counts as absent, while a value of another type is still an error.
result::Result<std::optional<std::string>> optional_text(const Json& value) {
  if (value.is_null()) return std::nullopt;
  auto read = text(value);
  if (!read) return tl::unexpected(read.error());
  return std::optional<std::string>(std::move(*read));
}

// A record's fields in declaration order, each with its reader; `required`
// ones fail as missing when absent.
struct Field {
  const char* name;
  bool required;
  // The readers hold references to the local record, so a table must not outlive the function that
  // builds it.
  std::function<result::Result<void>(const Json&)> read;
};

// Reads `value` as the record `what` ("struct Binding") from an object or
// a positional array of at most `fields.size()` elements (at least
// `min_elements`).
result::Result<void> read_record(const Json& value, std::string_view what, std::vector<Field>& fields,
                                 std::size_t min_elements) {
  // Marks the fields that were read, for the check on required ones at the end.
  std::vector<bool> seen(fields.size());
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        // A key that matches no field is passed over without an error.
        if (it.key() != fields[i].name) continue;
        if (auto read = fields[i].read(it.value()); !read) return read;
        seen[i] = true;
      }
    }
  } else if (value.is_array()) {
    const std::size_t n = value.size();
    // A binding given as an array needs all its elements, with null for those left out. A payload
    // may stop after the file.
    if (n < min_elements) {
      return result::fail("invalid length {}, expected {} with {} elements", n, what, fields.size());
    }
    if (n > fields.size()) return result::fail("invalid length {}, expected fewer elements in array", n);
    for (std::size_t i = 0; i < n; ++i) {
      if (auto read = fields[i].read(value[i]); !read) return read;
      seen[i] = true;
    }
  } else {
    return invalid_type(value, what);
  }
  // Done after the whole value is read, since an object may hold its keys in any order.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) return result::fail("missing field `{}`", fields[i].name);
  }
  return {};
}

result::Result<Binding> read_binding(const Json& value) {
  Binding b;
  // The order of the entries is the order of elements in the array form, so moving one changes
  // what such a payload means.
  std::vector<Field> fields = {
      {"sheet", true,
       [&](const Json& v) -> result::Result<void> {
         auto read = text(v);
         if (!read) return tl::unexpected(read.error());
         b.sheet = std::move(*read);
         return {};
       }},
      {"query", false,
       [&](const Json& v) -> result::Result<void> {
         auto read = optional_text(v);
         if (!read) return tl::unexpected(read.error());
         b.query = read->value_or("");
         return {};
       }},
      {"result_index", false,
       [&](const Json& v) -> result::Result<void> {
         // Null keeps the default set in Binding.
         if (v.is_null()) return {};
         if (v.is_number_unsigned()) {
           b.result_index = v.get<std::uint64_t>();
           return {};
         }
         // Tells the two refusals apart: -1 is an integer out of range, an invalid value; 1.5 or
         // "1" is an invalid type.
         if (v.is_number_integer()) return result::fail("invalid value: {}, expected u64", qel_protocol::describe(v));
         return invalid_type(v, "u64");
       }},
      {"anchor", false,
       [&](const Json& v) -> result::Result<void> {
         auto read = optional_text(v);
         if (!read) return tl::unexpected(read.error());
         b.anchor = std::move(*read);
         return {};
       }},
      {"header", false,
       [&](const Json& v) -> result::Result<void> {
         if (v.is_null()) return {};
         if (!v.is_boolean()) return invalid_type(v, "a boolean");
         b.header = v.get<bool>();
         return {};
       }},
      {"columns", false,
       [&](const Json& v) -> result::Result<void> {
         if (v.is_null()) return {};
         if (!v.is_array()) return invalid_type(v, "a sequence");
         // Gathered in a local list and stored once every name is read. An absent list differs
         // from an empty one: fill_block takes all columns for the first and none for the second.
         std::vector<std::string> columns;
         for (const auto& c : v) {
           auto read = text(c);
           if (!read) return tl::unexpected(read.error());
           columns.push_back(std::move(*read));
         }
         b.columns = std::move(columns);
         return {};
       }},
      {"cell", false,
       [&](const Json& v) -> result::Result<void> {
         auto read = optional_text(v);
         if (!read) return tl::unexpected(read.error());
         // Whether a cell is set decides the kind of binding: fill writes a single cell with it
         // and a block without it.
         b.cell = std::move(*read);
         return {};
       }},
      {"value", false,
       [&](const Json& v) -> result::Result<void> {
         auto read = optional_text(v);
         if (!read) return tl::unexpected(read.error());
         // An empty string still counts as set, and single_cell tests only that.
         b.value = std::move(*read);
         return {};
       }},
      {"column", false,
       [&](const Json& v) -> result::Result<void> {
         auto read = optional_text(v);
         if (!read) return tl::unexpected(read.error());
         b.column = read->value_or("");
         return {};
       }},
  };
  if (auto read = read_record(value, "struct Binding", fields, fields.size()); !read) {
    return tl::unexpected(read.error());
  }
  return b;
}

}  // namespace

result::Result<Payload> read_payload(const Json& value) {
  Payload p;
  // As in a binding, the order fixes the array form: file, bindings, values.
  std::vector<Field> fields = {
      {"file", true,
       [&](const Json& v) -> result::Result<void> {
         auto read = text(v);
         if (!read) return tl::unexpected(read.error());
         p.file = std::move(*read);
         return {};
       }},
      {"bindings", false,
       [&](const Json& v) -> result::Result<void> {
         // Null is refused here, as it is for values below; to leave either out, omit it.
         if (!v.is_array()) return invalid_type(v, "a sequence");
         for (const auto& item : v) {
           auto binding = read_binding(item);
           if (!binding) return tl::unexpected(binding.error());
           p.bindings.push_back(std::move(*binding));
         }
         return {};
       }},
      {"values", false,
       [&](const Json& v) -> result::Result<void> {
         if (!v.is_object()) return invalid_type(v, "a map");
         for (auto it = v.begin(); it != v.end(); ++it) {
           auto read = text(it.value());
           if (!read) return tl::unexpected(read.error());
           // The keys are stored as given. single_cell looks them up as the sheet, a ! and the
           // cell, so they must match the binding's spelling exactly.
           p.values[it.key()] = std::move(*read);
         }
         return {};
       }},
  };
  if (auto read = read_record(value, "struct Payload", fields, 1); !read) return tl::unexpected(read.error());
  return p;
}

}  // namespace qel_format_xlsx::templates
