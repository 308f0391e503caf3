// Inserting rows into a sheet, and rewriting formulas across the workbook.
#include <charconv>
#include <cctype>
#include <map>
#include <set>
#include <regex>

#include <fmt/format.h>

#include "xlsx/editor.h"
#include "xlsx/formula.h"
#include "xlsx/internal/edit_state.h"
#include "xlsx/internal/packed_rows.h"
#include "xlsx/internal/shared_formulas.h"
#include "xlsx/internal/xml_names.h"
#include "xml/escape.h"

namespace xlsx {

namespace {

using detail::attr;
using detail::parse_ref;
using detail::effective_text;
using detail::make_plain;
using detail::shared_masters;
using detail::unshare;
using detail::child;
using detail::EditState;
using detail::local;
using detail::XmlPart;

void set_attr(pugi::xml_node node, const char* name, const std::string& value) {
  auto a = node.attribute(name);
  (a ? a : node.append_attribute(name)) = value.c_str();
}

// Every element below `node` whose local name is `name`, in document order.
template <class F>
void each(pugi::xml_node node, std::string_view name, F&& f) {
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    // `f` runs before the walk reads the children and next sibling of `c`: it may change
    // attributes and text, but must not remove `c` itself.
    if (local(c.name()) == name) f(c);
    each(c, name, f);
  }
}

// Shifts the reference list of attribute `name` ("A1 B2:C3").
bool shift_attr(pugi::xml_node node, const char* name, std::string_view sheet, std::uint32_t at, std::uint32_t count) {
  pugi::xml_attribute a = node.attribute(name);
  if (!a) return false;
  // The sheet is passed both as the formula's own and as the target, so a bare "B7:C9" counts as
  // lying on it: 2 rows inserted at 7 give "B9:C11".
  const std::string shifted = formula::shift_rows(a.value(), sheet, sheet, at, count);
  if (shifted == a.value()) return false;
  a = shifted.c_str();
  return true;
}

bool shift_text(pugi::xml_node node, std::optional<std::string_view> formula_sheet, std::string_view sheet,
                std::uint32_t at, std::uint32_t count) {
  const std::string text = node.text().get();
  const std::string shifted = formula::shift_rows(text, formula_sheet, sheet, at, count);
  if (shifted == text) return false;
  node.text().set(shifted.c_str());
  return true;
}

// VML keeps comment boxes by zero-based row: <x:Row> and the third and
// seventh numbers of <x:Anchor> (any prefix).
std::string shift_vml(const std::string& text, std::uint32_t at, std::uint32_t count) {
  // Group 3 is the content between the tags, the only piece that gets replaced; group 4 marks
  // where copying resumes, so the closing tag is carried over unchanged.
  static const std::regex element(R"((<(?:\w+:)?(Row|Anchor)>)([^<]*)(</))");
  // `at` counts from 1 and must not be 0, which would wrap here. With at = 7 and count = 2, `from`
  // is 6, so a stored 6 (sheet row 7) becomes 8 and a stored 5 stays.
  const std::uint32_t from = at - 1;
  auto shift_number = [&](const std::string& digits) {
    std::uint32_t v = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), v);
    return std::to_string(v >= from ? v + count : v);
  };
  std::string out;
  std::size_t last = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), element), end; it != end; ++it) {
    const auto& m = *it;
    out.append(text, last, m.position(3) - last);
    if (m[2] == "Row") {
      out += shift_number(m[3].str());
    } else {
      std::vector<std::string> numbers;
      std::string item;
      for (char ch : m[3].str()) {
        if (ch == ',') {
          numbers.push_back(item);
          item.clear();
        } else if (ch != ' ') {
          item.push_back(ch);
        }
      }
      // The last number has no comma after it, so it is added after the loop. Only a list of
      // exactly eight is rewritten; another length goes out as it was written.
      numbers.push_back(item);
      if (numbers.size() == 8) {
        numbers[2] = shift_number(numbers[2]);
        numbers[6] = shift_number(numbers[6]);
        for (std::size_t k = 0; k < numbers.size(); ++k) out += (k ? ", " : "") + numbers[k];
      } else {
        out += m[3].str();
      }
    }
    last = m.position(4);
  }
  out.append(text, last, std::string::npos);
  return out;
}

}  // namespace

// Works outwards: the sheet's own rows, then the ranges and formulas in its XML, then its related
// parts, and last the defined names and the other sheets. `at` counts from 1; a `count` of 0
// returns before anything is marked changed.
Expected<void> SheetEdit::insert_rows(std::uint32_t at, std::uint32_t count) {
  if (count == 0) return {};
  auto& sheet = state_.sheets[index_];
  const std::string& name = sheet.name;
  pugi::xml_node root = sheet.xml.doc->document_element();
  pugi::xml_node data = child(root, "sheetData");
  sheet.xml.changed = true;
  indexed_ = false;
  widen_dimension();  // before the dimension itself moves
  // The loop below walks only the row elements of sheetData, so rows held as text are moved by
  // their own store.
  packed_->shift(at, count);

  // Shared formulas can't span the insertion: their cells are spelled out.
  unshare(data, [](const std::string&) { return true; });

  // `number` keeps the old numbering: a row without "r" takes the one after its predecessor. With
  // at = 7 and count = 2, such a row after row 6 is old row 7 and becomes 9; the next is old row 8
  // and becomes 10. Counting on from the moved number would add the insertion twice.
  std::uint32_t number = 0;
  for (pugi::xml_node row : data.children()) {
    if (local(row.name()) != "row") continue;
    number = row.attribute("r") ? row.attribute("r").as_uint() : number + 1;
    const std::uint32_t moved = number >= at ? number + count : number;
    set_attr(row, "r", std::to_string(moved));
    std::uint32_t column = 0;
    for (pugi::xml_node c : row.children()) {
      if (local(c.name()) != "c") continue;
      column = c.attribute("r") ? parse_ref(attr(c, "r")).first : column + 1;
      // Positions are written out even where they were implied, because an implied one would run
      // on across the gap the insertion opens. The row number comes from the row element, not from
      // the cell's old reference.
      set_attr(c, "r", detail::column_name(column) + std::to_string(moved));
      if (pugi::xml_node f = child(c, "f")) {
        shift_text(f, name, name, at, count);
        shift_attr(f, "ref", name, at, count);  // array formulas
      }
    }
  }
  if (pugi::xml_node dimension = child(root, "dimension")) shift_attr(dimension, "ref", name, at, count);
  each(root, "mergeCell", [&](pugi::xml_node n) { shift_attr(n, "ref", name, at, count); });
  each(root, "conditionalFormatting", [&](pugi::xml_node n) { shift_attr(n, "sqref", name, at, count); });
  each(root, "dataValidation", [&](pugi::xml_node n) { shift_attr(n, "sqref", name, at, count); });
  each(root, "hyperlink", [&](pugi::xml_node n) { shift_attr(n, "ref", name, at, count); });
  each(root, "autoFilter", [&](pugi::xml_node n) { shift_attr(n, "ref", name, at, count); });
  for (const char* formula_element : {"formula", "formula1", "formula2"}) {
    each(root, formula_element, [&](pugi::xml_node n) { shift_text(n, name, name, at, count); });
  }

  // Parts of this sheet that name its rows.
  auto parts = detail::related(state_, sheet.part);
  if (!parts) return tl::unexpected(parts.error());
  for (const auto& [part_name, type] : *parts) {
    if (type == "/vmlDrawing") {
      auto text = state_.archive.read(part_name);
      if (!text) return tl::unexpected(text.error());
      if (*text) {
        // try_emplace keeps a copy stored earlier, so a second insertion shifts the already
        // shifted text instead of starting again from the archive, which still holds the old one.
        auto& current = state_.texts.try_emplace(part_name, **text).first->second;
        current = shift_vml(current, at, count);
      }
      continue;
    }
    if (type != "/table" && type != "/comments" && type != "/drawing") continue;
    auto part = detail::load_part(state_, part_name);
    if (!part) return tl::unexpected(part.error());
    if (!*part) continue;
    XmlPart& xml = **part;
    pugi::xml_node proot = xml.doc->document_element();
    if (type == "/table") {
      xml.changed |= shift_attr(proot, "ref", name, at, count);
      each(proot, "autoFilter", [&](pugi::xml_node n) { xml.changed |= shift_attr(n, "ref", name, at, count); });
    } else if (type == "/comments") {
      each(proot, "comment", [&](pugi::xml_node n) { xml.changed |= shift_attr(n, "ref", name, at, count); });
    } else {
      // Anchors count rows from 0.
      for (const char* corner : {"from", "to"}) {
        each(proot, corner, [&](pugi::xml_node n) {
          pugi::xml_node row = child(n, "row");
          if (!row) return;
          const std::uint32_t r = row.text().as_uint();
          // Each corner moves on its own. With at = 7 and count = 2, a drawing from row 3 to row 6
          // (counted from 0) keeps its start and ends at 8, so it stretches over the new rows; one
          // that starts at 6 moves whole.
          if (r >= at - 1) {
            row.text().set(std::to_string(r + count).c_str());
            xml.changed = true;
          }
        });
      }
      auto charts = detail::related(state_, part_name);
      if (!charts) return tl::unexpected(charts.error());
      for (const auto& [chart_name, chart_type] : *charts) {
        if (chart_type != "/chart") continue;
        auto chart = detail::load_part(state_, chart_name);
        if (!chart) return tl::unexpected(chart.error());
        if (!*chart) continue;
        // A chart stands on no sheet, so only references that spell out the sheet's name move.
        each((*chart)->doc->document_element(), "f", [&](pugi::xml_node n) {
          (*chart)->changed |= shift_text(n, std::nullopt, name, at, count);
        });
      }
    }
  }

  // Defined names (print areas, the filter database) and formulas on the
  // other sheets that point at the moved rows.
  pugi::xml_node workbook = state_.workbook.doc->document_element();
  each(workbook, "definedName", [&](pugi::xml_node n) {
    state_.workbook.changed |= shift_text(n, std::nullopt, name, at, count);
  });
  for (std::size_t i = 0; i < state_.sheets.size(); ++i) {
    if (i == index_) continue;
    auto other = detail::load_sheet(state_, i);
    if (!other) continue;  // a chart sheet holds no cell formulas
    auto& o = state_.sheets[i];
    pugi::xml_node other_data = child(o.xml.doc->document_element(), "sheetData");
    // A shared group whose cells point at the moved rows is spelled out
    // first: its dependents' references may fall on either side of `at`.
    const auto masters = shared_masters(other_data);
    std::set<std::string> moved_groups;
    if (!masters.empty()) {
      // This pass only reads. Say a master holds Data!B5 and 2 rows are inserted at 7: the
      // dependent one row down means Data!B6 and stays, the one two rows down means Data!B7 and
      // moves to B9, which one shared text can't express.
      each(other_data, "f", [&](pugi::xml_node f) {
        if (std::string_view(attr(f, "t")) != "shared") return;
        const std::string text = effective_text(f.parent(), f, masters);
        if (formula::shift_rows(text, o.name, name, at, count) != text) moved_groups.insert(attr(f, "si"));
      });
      if (!moved_groups.empty()) {
        unshare(other_data, [&](const std::string& si) { return moved_groups.contains(si); });
        o.xml.changed = true;
      }
    }
    // A group still shared here has no cell that would move, so its master's text passes through
    // unchanged; the spelled-out cells are shifted like ordinary ones.
    each(other_data, "f", [&](pugi::xml_node f) { o.xml.changed |= shift_text(f, o.name, name, at, count); });
  }
  return {};
}

// Takes the cell styles and row settings of row `from` as the template for rows `first` to `last`,
// both included. Rows already in the XML are edited there; the others are created as text. Without
// a row `from` in the XML nothing changes.
void SheetEdit::copy_row_styles(std::uint32_t from, std::uint32_t first, std::uint32_t last) {
  auto& sheet = state_.sheets[index_];
  pugi::xml_node data = child(sheet.xml.doc->document_element(), "sheetData");
  std::vector<std::pair<std::uint32_t, std::string>> styles;
  pugi::xml_node template_row;
  for (pugi::xml_node row : data.children()) {
    if (row.attribute("r").as_uint() != from) continue;
    template_row = row;
    for (pugi::xml_node c : row.children()) {
      if (local(c.name()) == "c") styles.emplace_back(parse_ref(attr(c, "r")).first, attr(c, "s"));
    }
  }
  if (!template_row) return;
  sheet.xml.changed = true;
  // Row settings (height, its own style) go with the row.
  constexpr const char* kRowSettings[] = {"ht", "customHeight", "s", "customFormat"};
  // Built as raw attribute text, such as `ht="30" customHeight="1"`, for rows held as text, hence
  // the escaping. Rows in the XML take the plain value through set_attr, since pugixml escapes
  // when it saves.
  std::string settings;
  for (const char* a : kRowSettings) {
    if (!template_row.attribute(a)) continue;
    settings.append(" ").append(a).append("=\"");
    xml::escape(template_row.attribute(a).value(), settings, /*attribute=*/true);
    settings.push_back('"');
  }
  std::set<std::uint32_t> existing;
  for (pugi::xml_node row : data.children()) {
    const std::uint32_t r = row.attribute("r").as_uint();
    if (r < first || r > last) continue;
    existing.insert(r);
    for (const char* a : kRowSettings) {
      if (template_row.attribute(a)) set_attr(row, a, template_row.attribute(a).value());
    }
  }
  for (std::uint32_t r = first; r <= last; ++r) {
    if (existing.contains(r)) {
      for (const auto& [column, style] : styles) {
        pugi::xml_node c = cell(column, r, true);
        // A template cell without a style takes away the one the target cell had, so both end up
        // alike.
        if (style.empty()) {
          c.remove_attribute("s");
        } else {
          set_attr(c, "s", style);
        }
      }
      continue;
    }
    // A new row: held as text.
    detail::PackedRow& packed = packed_->row(r, settings);
    for (const auto& [column, style] : styles) {
      // from_chars leaves `xf` at 0 when the style is empty, which is the format a cell without
      // "s" has.
      std::uint32_t xf = 0;
      std::from_chars(style.data(), style.data() + style.size(), xf);
      packed.set_style(column, xf);
      note_created(column, r);
    }
  }
}

// Goes sheet by sheet, asking `change` about the cell formulas and then the table ranges, and ends
// with the defined names. No result, or the same text, means keep. New cell texts are only
// collected at first, so that every dependent is worked out before a master is altered.
Expected<void> Editor::rewrite_formulas(
    const std::function<std::optional<std::string>(const std::string& sheet, const std::string& text)>& change) {
  for (std::size_t i = 0; i < state_->sheets.size(); ++i) {
    if (!detail::load_sheet(*state_, i)) continue;  // not a worksheet
    auto& sheet = state_->sheets[i];
    pugi::xml_node data = child(sheet.xml.doc->document_element(), "sheetData");
    const auto masters = shared_masters(data);
    std::map<pugi::xml_node, std::string> changed;  // cell formula → new text
    std::set<std::string> changed_groups;
    for (pugi::xml_node row : data.children()) {
      for (pugi::xml_node c : row.children()) {
        pugi::xml_node f = child(c, "f");
        if (!f) continue;
        const std::string text = effective_text(c, f, masters);
        auto rewritten = change(sheet.name, text);
        if (!rewritten || *rewritten == text) continue;
        changed[f] = *rewritten;
        if (std::string_view(attr(f, "t")) == "shared") changed_groups.insert(attr(f, "si"));
      }
    }
    if (!changed.empty()) {
      sheet.xml.changed = true;
      // A group with a changed cell is spelled out cell by cell, so that no
      // dependent loses its master.
      unshare(data, [&](const std::string& si) { return changed_groups.contains(si); });
      // The new texts go in after the groups are spelled out, over the old text each cell received
      // there; cells of a group that `change` left alone keep that old text.
      for (const auto& [f, text] : changed) make_plain(f, text);
    }
    // The sheet's tables: their range and that of their filter buttons.
    auto parts = detail::related(*state_, sheet.part);
    if (!parts) return tl::unexpected(parts.error());
    for (const auto& [part_name, type] : *parts) {
      if (type != "/table") continue;
      auto part = detail::load_part(*state_, part_name);
      if (!part) return tl::unexpected(part.error());
      if (!*part) continue;
      XmlPart& table = **part;
      auto rewrite_ref = [&](pugi::xml_node node) {
        pugi::xml_attribute ref = node.attribute("ref");
        if (!ref) return;
        // `change` gets a bare range here, such as "A1:C10", with the sheet's name, so it has to
        // accept a text that is no full formula.
        auto rewritten = change(sheet.name, ref.value());
        if (!rewritten || *rewritten == ref.value()) return;
        ref = rewritten->c_str();
        table.changed = true;
      };
      pugi::xml_node root = table.doc->document_element();
      rewrite_ref(root);
      rewrite_ref(child(root, "autoFilter"));
    }
  }
  // Defined names stand on no sheet.
  each(state_->workbook.doc->document_element(), "definedName", [&](pugi::xml_node n) {
    const std::string text = n.text().get();
    auto rewritten = change("", text);
    if (!rewritten || *rewritten == text) return;
    n.text().set(rewritten->c_str());
    state_->workbook.changed = true;
  });
  return {};
}

}  // namespace xlsx
