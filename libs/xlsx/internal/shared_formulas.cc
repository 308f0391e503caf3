/*
 * Turns shared formulas into plain ones. A first pass over the sheet's cells collects the masters
 * by group; a second gives each cell of a chosen group its own text, worked out from the master's
 * text and the distance between the two cells.
 */
#include "xlsx/internal/shared_formulas.h"

#include <cctype>
#include <charconv>
#include <string_view>

#include "xlsx/formula.h"
#include "xlsx/internal/edit_state.h"
#include "xlsx/internal/xml_names.h"

namespace xlsx::detail {

std::map<std::string, SharedMaster> shared_masters(pugi::xml_node data) {
  std::map<std::string, SharedMaster> masters;
  for (pugi::xml_node row : data.children()) {
    for (pugi::xml_node c : row.children()) {
      pugi::xml_node f = child(c, "f");
      // Only the master carries a ref; the group's other cells have just the si that leads to it.
      if (!f || std::string_view(attr(f, "t")) != "shared" || !f.attribute("ref")) continue;
      auto [column, r] = parse_ref(attr(c, "r"));
      masters[attr(f, "si")] = {column, r, f.text().get()};
    }
  }
  return masters;
}

// The formula of cell `c` as it applies there.
std::string effective_text(pugi::xml_node c, pugi::xml_node f, const std::map<std::string, SharedMaster>& masters) {
  if (std::string_view(attr(f, "t")) == "shared") {
    auto master = masters.find(attr(f, "si"));
    if (master != masters.end()) {
      auto [column, row] = parse_ref(attr(c, "r"));
      // Widened to signed first, as a cell may lie above or left of its master: from row 5 to row
      // 3 is -2, not a wrapped unsigned number.
      return formula::translate(master->second.text, static_cast<std::int64_t>(row) - master->second.row,
                                static_cast<std::int64_t>(column) - master->second.column);
    }
  }
  return f.text().get();
}

void make_plain(pugi::xml_node f, const std::string& text) {
  f.remove_attribute("t");
  f.remove_attribute("ref");
  f.remove_attribute("si");
  f.text().set(text.c_str());
}

bool unshare(pugi::xml_node data, const std::function<bool(const std::string&)>& chosen) {
  // Copied out before any cell changes, because make_plain strips the ref and si that mark a
  // master.
  const auto masters = shared_masters(data);
  bool changed = false;
  for (pugi::xml_node row : data.children()) {
    for (pugi::xml_node c : row.children()) {
      pugi::xml_node f = child(c, "f");
      if (!f || std::string_view(attr(f, "t")) != "shared" || !chosen(std::string(attr(f, "si")))) continue;
      make_plain(f, effective_text(c, f, masters));
      changed = true;
    }
  }
  return changed;
}

}  // namespace xlsx::detail
