#pragma once
// Shared formulas (one master text, dependents that reuse it translated to
// their cells) spelled out cell by cell when a change would break them.

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include <pugixml.hpp>

namespace xlsx::detail {

/// A shared formula group's master: its cell and text.
struct SharedMaster {
  std::uint32_t column = 0;
  std::uint32_t row = 0;
  std::string text;
};

/// The masters of the groups in `data` (a <sheetData>), by `si`.
std::map<std::string, SharedMaster> shared_masters(pugi::xml_node data);

/// The formula `f` of cell `c` as it applies to that cell.
std::string effective_text(pugi::xml_node c, pugi::xml_node f, const std::map<std::string, SharedMaster>& masters);

/// Makes `f` a plain formula holding `text`.
void make_plain(pugi::xml_node f, const std::string& text);

/// Spells out, as plain formulas, every shared group of `data` whose `si`
/// `chosen` accepts; true when any cell changed.
bool unshare(pugi::xml_node data, const std::function<bool(const std::string&)>& chosen);

}  // namespace xlsx::detail
