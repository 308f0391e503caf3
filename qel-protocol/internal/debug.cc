/*
 * Renders JSON values and strings as debug text, appending to the caller's string. `debug_json`
 * picks the form by JSON type and recurses for arrays, while objects go through `debug_object`,
 * which calls back for each member's value. Strings and object keys both end in `debug_text`, so
 * they are escaped alike.
 */
#include "qel-protocol/internal/debug.h"

#include <fmt/core.h>

#include "utf8/utf8.h"

namespace qel_protocol::detail {

void debug_text(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t pos = 0; pos < text.size();) {
    // `next_char` moves `pos` on, so the start is kept to copy a printable character's original
    // bytes unchanged.
    const std::size_t at = pos;
    const char32_t c = utf8::next_char(text, pos);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xFFFD) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          out.append(text.substr(at, pos - at));
        }
    }
  }
  out.push_back('"');
}

void debug_object(std::string& out, const Json& object) {
  // This can't loop, since `debug_json` calls back here only for objects.
  if (!object.is_object()) return debug_json(out, object);
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : object.items()) {
    if (!first) out += ", ";
    first = false;
    debug_text(out, key);
    out += ": ";
    debug_json(out, value);
  }
  out.push_back('}');
}

void debug_json(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: out += "Null"; break;
    case Json::value_t::boolean: out += value.get<bool>() ? "Bool(true)" : "Bool(false)"; break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: out += "Number(" + compact(value) + ")"; break;
    case Json::value_t::string:
      out += "String(";
      debug_text(out, value.get_ref<const std::string&>());
      out += ")";
      break;
    case Json::value_t::array: {
      out += "Array [";
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        debug_json(out, item);
      }
      out += "]";
      break;
    }
    case Json::value_t::object:
      out += "Object ";
      debug_object(out, value);
      break;
    default: out += "Null"; break;
  }
}

}  // namespace qel_protocol::detail
