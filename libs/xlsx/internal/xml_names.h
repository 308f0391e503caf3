#pragma once
// Small helpers for SpreadsheetML parts whatever namespace prefix their
// writer chose: elements and attributes are matched by local name.

#include <string>
#include <string_view>

#include <pugixml.hpp>

namespace xlsx::detail {

inline std::string_view local(const char* name) {
  std::string_view n(name);
  auto colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

inline pugi::xml_node child(pugi::xml_node node, std::string_view name) {
  for (pugi::xml_node c : node.children())
    if (local(c.name()) == name) return c;
  return {};
}

inline const char* attr(pugi::xml_node node, std::string_view name) {
  for (pugi::xml_attribute a : node.attributes())
    if (local(a.name()) == name) return a.value();
  return "";
}

/// `target` of a relationship, relative to the folder of `source`, as a part name.
std::string resolve(std::string_view source, std::string_view target);

}  // namespace xlsx::detail
