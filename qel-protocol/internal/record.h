#pragma once
// One table per record or message variant drives its reading, writing and
// debug text, so the three can never disagree on a field's name, order or
// omission rule. Reading is strict, by JSON type, with the texts the JSON
// reader of the other side uses ("invalid type: integer `5`, expected a
// string", "missing field `sql`").
//
//   template <> struct Schema<DeliveryFile> {
//     static constexpr std::string_view name = "DeliveryFile";
//     static constexpr std::array fields{
//         field<&DeliveryFile::local_path, TextCodec>("local_path"),
//         field<&DeliveryFile::remote_path, OptionalCodec<TextCodec>, Rule::Defaulted>("remote_path")};
//   };

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "qel-protocol/internal/debug.h"
#include "qel-protocol/json.h"
#include "result/result.h"

namespace qel_protocol::detail {

/// How a value looks in a refusal: "integer `5`", "string \"x\"", "map", ...
std::string describe(const Json& found);

inline tl::unexpected<result::Error> invalid_type(const Json& found, std::string_view expected) {
  return result::fail("invalid type: {}, expected {}", describe(found), expected);
}
inline tl::unexpected<result::Error> invalid_value(const Json& found, std::string_view expected) {
  return result::fail("invalid value: {}, expected {}", describe(found), expected);
}
inline tl::unexpected<result::Error> missing_field(std::string_view name) {
  return result::fail("missing field `{}`", name);
}
/// "unknown variant `{}`, expected one of `a`, `b`, ..."
tl::unexpected<result::Error> unknown_variant(std::string_view found,
                                              std::span<const std::string_view> expected);

// Codecs: the JSON type of one field. Each has a Value type, read, write and debug.

struct TextCodec {
  using Value = std::string;
  static result::Result<Value> read(const Json& v);
  static Json write(const Value& v) { return v; }
  static void debug(std::string& out, const Value& v) { debug_text(out, v); }
};

struct FlagCodec {
  using Value = bool;
  static result::Result<Value> read(const Json& v);
  static Json write(Value v) { return v; }
  static void debug(std::string& out, Value v) { out += v ? "true" : "false"; }
};

template <class Int>
struct UintCodec {
  using Value = Int;
  static result::Result<Value> read(const Json& v);
  static Json write(Value v) { return v; }
  static void debug(std::string& out, Value v) { out += std::to_string(v); }
};
using U32Codec = UintCodec<std::uint32_t>;
using U64Codec = UintCodec<std::uint64_t>;

/// A JSON object of any members, kept in order.
struct ObjectCodec {
  using Value = Json;
  static result::Result<Value> read(const Json& v);
  static Json write(const Value& v) { return v; }
  static void debug(std::string& out, const Value& v) { debug_object(out, v); }
};

/// Any JSON value.
struct AnyCodec {
  using Value = Json;
  static result::Result<Value> read(const Json& v) { return v; }
  static Json write(const Value& v) { return v; }
  static void debug(std::string& out, const Value& v) { debug_json(out, v); }
};

/// Any JSON number, held as a double.
struct FloatCodec {
  using Value = double;
  static result::Result<Value> read(const Json& v);
  static Json write(Value v) { return v; }
  static void debug(std::string& out, Value v) { out += compact(Json(v)); }
};

/// Absent or JSON null reads as no value; a value that is absent is not written.
template <class Codec>
struct OptionalCodec {
  using Value = std::optional<typename Codec::Value>;
  static result::Result<Value> read(const Json& v) {
    if (v.is_null()) return Value{};
    auto inner = Codec::read(v);
    if (!inner) return tl::unexpected(inner.error());
    return Value{std::move(*inner)};
  }
  static bool absent(const Value& v) { return !v.has_value(); }
  static Json write(const Value& v) { return Codec::write(*v); }
  static void debug(std::string& out, const Value& v) {
    if (!v) {
      out += "None";
      return;
    }
    out += "Some(";
    Codec::debug(out, *v);
    out += ")";
  }
};

template <class Codec>
struct ListCodec {
  using Value = std::vector<typename Codec::Value>;
  static result::Result<Value> read(const Json& v) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    Value items;
    items.reserve(v.size());
    for (const auto& item : v) {
      auto read = Codec::read(item);
      if (!read) return tl::unexpected(read.error());
      items.push_back(std::move(*read));
    }
    return items;
  }
  static Json write(const Value& v) {
    Json array = Json::array();
    for (const auto& item : v) array.push_back(Codec::write(item));
    return array;
  }
  static void debug(std::string& out, const Value& v) {
    out += "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      Codec::debug(out, v[i]);
    }
    out += "]";
  }
};

// Field tables.

enum class Rule {
  Required,           // must be present
  Defaulted,          // missing reads as the member's default
  DefaultedOmitEmpty  // as Defaulted; not written when empty
};

template <class T>
struct Field {
  std::string_view name;
  Rule rule;
  result::Result<void> (*read)(T&, const Json&);
  std::optional<Json> (*write)(const T&);  // none: left out
  void (*debug)(std::string&, const T&);
};

template <class M>
struct MemberOf;
template <class C, class M>
struct MemberOf<M C::*> {
  using Owner = C;
};

template <auto Member, class Codec, Rule rule = Rule::Required>
constexpr auto field(std::string_view name) {
  using T = typename MemberOf<decltype(Member)>::Owner;
  return Field<T>{
      name, rule,
      [](T& record, const Json& v) -> result::Result<void> {
        auto read = Codec::read(v);
        if (!read) return tl::unexpected(read.error());
        record.*Member = std::move(*read);
        return {};
      },
      [](const T& record) -> std::optional<Json> {
        const auto& value = record.*Member;
        if constexpr (requires { Codec::absent(value); }) {
          if (Codec::absent(value)) return std::nullopt;
        }
        if constexpr (requires { value.empty(); }) {
          if (rule == Rule::DefaultedOmitEmpty && value.empty()) return std::nullopt;
        }
        return Codec::write(value);
      },
      [](std::string& out, const T& record) { Codec::debug(out, record.*Member); }};
}

/// Specialised for every record and message variant: its debug `name` and
/// its `fields` in declaration order.
template <class T>
struct Schema;

/// Reads the fields of `T` from an object (keys in any order, unknown ones
/// skipped) or from an array whose elements after the first `skip` are the
/// fields in order. `expecting` names T in refusals ("struct ResultSetMeta",
/// "struct variant Request::Write").
template <class T>
result::Result<T> read_record(const Json& value, std::size_t skip, std::string_view expecting) {
  const auto& fields = Schema<T>::fields;
  T record{};
  if (value.is_object()) {
    std::vector<bool> seen(fields.size());
    for (const auto& [key, item] : value.items()) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name != key) continue;
        if (auto read = fields[i].read(record, item); !read) return tl::unexpected(read.error());
        seen[i] = true;
        break;
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (!seen[i] && fields[i].rule == Rule::Required) return missing_field(fields[i].name);
    return record;
  }
  if (value.is_array()) {
    const std::size_t present = value.size() - skip;
    if (present > fields.size()) {
      return result::fail("invalid length {}, expected {} element{} in sequence", present,
                          fields.size(), fields.size() == 1 ? "" : "s");
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= present) {
        if (fields[i].rule != Rule::Required) continue;
        return result::fail("invalid length {}, expected {} with {} element{}", i, expecting,
                            fields.size(), fields.size() == 1 ? "" : "s");
      }
      if (auto read = fields[i].read(record, value[skip + i]); !read)
        return tl::unexpected(read.error());
    }
    return record;
  }
  return invalid_type(value, expecting);
}

/// Appends the fields of `record` to `object`, in order, leaving out the
/// absent optional ones and the empty lists that are omitted when empty.
template <class T>
void write_record(const T& record, Json& object) {
  for (const auto& f : Schema<T>::fields) {
    if (auto value = f.write(record)) object[std::string(f.name)] = std::move(*value);
  }
}

/// "Name { a: 1, b: None }", or "Name" for a record without fields.
template <class T>
std::string debug_record(const T& record) {
  std::string out(Schema<T>::name);
  const auto& fields = Schema<T>::fields;
  if (fields.empty()) return out;
  out += " { ";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ", ";
    out += fields[i].name;
    out += ": ";
    fields[i].debug(out, record);
  }
  out += " }";
  return out;
}

/// A record nested in another: read as "struct {name}".
template <class T>
struct RecordCodec {
  using Value = T;
  static result::Result<Value> read(const Json& v) {
    return read_record<T>(v, 0, fmt::format("struct {}", Schema<T>::name));
  }
  static Json write(const Value& v) {
    Json object = Json::object();
    write_record(v, object);
    return object;
  }
  static void debug(std::string& out, const Value& v) { out += debug_record(v); }
};

}  // namespace qel_protocol::detail
