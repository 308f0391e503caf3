// Changing cells of existing sheets, writing appended sheets, and the cell
// formats both need.
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

#include "display/display.h"
#include "xlsx/editor.h"
#include "xlsx/internal/edit_state.h"
#include "xlsx/internal/packed_rows.h"
#include "xlsx/internal/shared_formulas.h"
#include "xlsx/internal/xml_names.h"
#include "xml/escape.h"

namespace xlsx {

namespace {

using detail::attr;
using detail::child;
using detail::local;
using detail::parse_ref;

std::string cell_ref(std::uint32_t column, std::uint32_t row) {
  return detail::column_name(column) + std::to_string(row);
}

// The shortest digits that read back as the same double: a reader gets
// exactly the value computed here (0.30000000000000004 stays itself).
std::string number_text(double value) {
  std::string text;
  display::round_trip(value, text);
  return text;
}

// What follows the style in a packed cell that holds <v>: its type
// attribute, if any, and the value as XML text.
std::string packed_value(const std::string& prefix, std::string_view type, std::string_view value) {
  std::string content(type);
  content.append("><").append(prefix).append("v>").append(value);
  content.append("</").append(prefix).append("v></").append(prefix).append("c>");
  return content;
}

// Readers trim white space at the ends of a text unless told to keep it.
bool needs_preserve(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  return !text.empty() && (space(text.front()) || space(text.back()));
}

void set_attr(pugi::xml_node node, const char* name, const char* value) {
  auto a = node.attribute(name);
  (a ? a : node.append_attribute(name)) = value;
}

void set_count(pugi::xml_node list) {
  std::size_t n = 0;
  for (pugi::xml_node c : list.children()) n += c.type() == pugi::node_element;
  set_attr(list, "count", std::to_string(n).c_str());
}

pugi::xml_node nth_element(pugi::xml_node list, std::uint32_t index) {
  for (pugi::xml_node c : list.children()) {
    if (c.type() != pugi::node_element) continue;
    if (index-- == 0) return c;
  }
  return {};
}

std::uint32_t element_count(pugi::xml_node list) {
  std::uint32_t n = 0;
  for (pugi::xml_node c : list.children()) n += c.type() == pugi::node_element;
  return n;
}

// A copy of the cell format `base` appended to `xfs` (the styles' cellXfs),
// with `attribute` set to `value` and its `apply` flag on; the copy's index.
std::uint32_t append_xf(detail::XmlPart& styles, pugi::xml_node xfs, pugi::xml_node base, const char* attribute,
                        std::uint32_t value, const char* apply) {
  pugi::xml_node copy = xfs.append_copy(base);
  set_attr(copy, attribute, std::to_string(value).c_str());
  set_attr(copy, apply, "1");
  set_count(xfs);
  styles.changed = true;
  return element_count(xfs) - 1;
}

const char* builtin_format(std::uint32_t id) {
  switch (id) {
    case 0: return "General";
    case 1: return "0";
    case 2: return "0.00";
    case 3: return "#,##0";
    case 4: return "#,##0.00";
    case 9: return "0%";
    case 10: return "0.00%";
    case 11: return "0.00E+00";
    case 12: return "# ?/?";
    case 13: return "# ?\?/?\?";  // "# ??/??" without a trigraph
    case 14: return "mm-dd-yy";
    case 15: return "d-mmm-yy";
    case 16: return "d-mmm";
    case 17: return "mmm-yy";
    case 18: return "h:mm AM/PM";
    case 19: return "h:mm:ss AM/PM";
    case 20: return "h:mm";
    case 21: return "h:mm:ss";
    case 22: return "m/d/yy h:mm";
    case 45: return "mm:ss";
    case 46: return "[h]:mm:ss";
    case 47: return "mmss.0";
    case 48: return "##0.0E+0";
    case 49: return "@";
    default: return nullptr;
  }
}

}  // namespace

namespace detail {

std::pair<std::uint32_t, std::uint32_t> parse_ref(std::string_view ref) {
  std::uint32_t column = 0;
  std::size_t i = 0;
  for (; i < ref.size() && std::isalpha(static_cast<unsigned char>(ref[i])); ++i) {
    column = column * 26 + static_cast<std::uint32_t>(std::toupper(static_cast<unsigned char>(ref[i])) - 'A' + 1);
  }
  std::uint32_t row = 0;
  std::from_chars(ref.data() + i, ref.data() + ref.size(), row);
  return {column, row};
}

std::string column_name(std::uint32_t column) {
  std::string name;
  for (; column > 0; column = (column - 1) / 26) name.insert(name.begin(), static_cast<char>('A' + (column - 1) % 26));
  return name;
}

}  // namespace detail

// ---- Styles ----

std::string Styles::number_format(std::uint32_t xf) const {
  pugi::xml_node sheet = state_.styles.doc->document_element();
  pugi::xml_node format = nth_element(child(sheet, "cellXfs"), xf);
  const std::uint32_t id = format.attribute("numFmtId").as_uint();
  for (pugi::xml_node f : child(sheet, "numFmts").children()) {
    if (f.attribute("numFmtId").as_uint() == id && f.attribute("formatCode")) return attr(f, "formatCode");
  }
  if (const char* code = builtin_format(id)) return code;
  // A built-in format of a locale (currencies, dates): anything but General.
  return fmt::format("[built-in {}]", id);
}

std::uint32_t Styles::with_number_format(std::uint32_t xf, std::string_view code) {
  auto key = std::make_pair(xf, std::string(code));
  if (auto it = state_.number_format_xfs.find(key); it != state_.number_format_xfs.end()) return it->second;
  auto& styles = state_.styles;
  pugi::xml_node sheet = styles.doc->document_element();
  pugi::xml_node formats = child(sheet, "numFmts");
  std::uint32_t id = 0;
  std::uint32_t highest = 163;  // custom formats start at 164
  for (pugi::xml_node f : formats.children()) {
    const std::uint32_t fid = f.attribute("numFmtId").as_uint();
    highest = std::max(highest, fid);
    if (std::string_view(attr(f, "formatCode")) == code) id = fid;
  }
  if (id == 0) {
    if (!formats) formats = sheet.prepend_child((styles.prefix + "numFmts").c_str());
    id = highest + 1;
    auto f = formats.append_child((styles.prefix + "numFmt").c_str());
    f.append_attribute("numFmtId") = id;
    f.append_attribute("formatCode") = std::string(code).c_str();
    set_count(formats);
  }
  pugi::xml_node xfs = child(sheet, "cellXfs");
  const std::uint32_t index = append_xf(styles, xfs, nth_element(xfs, xf), "numFmtId", id, "applyNumberFormat");
  state_.number_format_xfs[key] = index;
  return index;
}

std::uint32_t Styles::bold(std::uint32_t xf) {
  if (auto it = state_.bold_xfs.find(xf); it != state_.bold_xfs.end()) return it->second;
  auto& styles = state_.styles;
  pugi::xml_node sheet = styles.doc->document_element();
  pugi::xml_node fonts = child(sheet, "fonts");
  pugi::xml_node xfs = child(sheet, "cellXfs");
  pugi::xml_node format = nth_element(xfs, xf);
  pugi::xml_node font = format.attribute("fontId") ? nth_element(fonts, format.attribute("fontId").as_uint())
                                                   : pugi::xml_node();
  pugi::xml_node bold_font;
  if (font) {
    bold_font = fonts.append_copy(font);
    if (!child(bold_font, "b")) bold_font.prepend_child((styles.prefix + "b").c_str());
  } else {
    bold_font = fonts.append_child((styles.prefix + "font").c_str());
    bold_font.append_child((styles.prefix + "b").c_str());
    bold_font.append_child((styles.prefix + "sz").c_str()).append_attribute("val") = "11";
    bold_font.append_child((styles.prefix + "name").c_str()).append_attribute("val") = "Calibri";
  }
  set_count(fonts);
  const std::uint32_t index = append_xf(styles, xfs, format, "fontId", element_count(fonts) - 1, "applyFont");
  state_.bold_xfs[xf] = index;
  return index;
}

// ---- SheetEdit ----

SheetEdit::SheetEdit(detail::EditState& state, std::size_t index)
    : state_(state), index_(index), packed_(std::make_unique<detail::PackedRows>()) {}

SheetEdit::~SheetEdit() = default;

void SheetEdit::note_created(std::uint32_t column, std::uint32_t row) const {
  if (!created_) created_ = std::array<std::uint32_t, 4>{column, row, column, row};
  auto& b = *created_;
  b = {std::min(b[0], column), std::min(b[1], row), std::max(b[2], column), std::max(b[3], row)};
}

bool SheetEdit::set_packed(std::uint32_t column, std::uint32_t row, std::string_view content) {
  detail::PackedRow* packed = packed_->find(row);
  if (!packed) return false;
  packed->set_content(column, content);
  note_created(column, row);
  state_.sheets[index_].xml.changed = true;
  return true;
}

pugi::xml_node SheetEdit::cell(std::uint32_t column, std::uint32_t row, bool create) const {
  auto& part = state_.sheets[index_].xml;
  pugi::xml_node root = part.doc->document_element();
  pugi::xml_node data = child(root, "sheetData");
  if (!data) {
    if (!create) return {};
    data = root.append_child((part.prefix + "sheetData").c_str());
  }
  // Rows and cells may leave out their reference: then they follow the one before.
  if (!indexed_) {
    rows_.clear();
    std::uint32_t number = 0;
    for (pugi::xml_node r : data.children()) {
      if (local(r.name()) != "row") continue;
      number = r.attribute("r") ? r.attribute("r").as_uint() : number + 1;
      rows_[number] = r;
    }
    indexed_ = true;
  }
  pugi::xml_node row_node;
  if (auto found = rows_.find(row); found != rows_.end()) row_node = found->second;
  if (!row_node) {
    if (!create) return {};
    auto after = rows_.upper_bound(row);
    row_node = after != rows_.end() ? data.insert_child_before((part.prefix + "row").c_str(), after->second)
                                    : data.append_child((part.prefix + "row").c_str());
    row_node.append_attribute("r") = row;
    rows_[row] = row_node;
  }
  pugi::xml_node cell_after;
  std::uint32_t at = 0;
  for (pugi::xml_node c : row_node.children()) {
    if (local(c.name()) != "c") continue;
    at = c.attribute("r") ? parse_ref(attr(c, "r")).first : at + 1;
    if (at == column) return c;
    if (at > column) {
      cell_after = c;
      break;
    }
  }
  if (!create) return {};
  // `spans` is a hint of the row's columns; a new cell may fall outside it.
  row_node.remove_attribute("spans");
  pugi::xml_node c = cell_after ? row_node.insert_child_before((part.prefix + "c").c_str(), cell_after)
                                : row_node.append_child((part.prefix + "c").c_str());
  c.append_attribute("r") = cell_ref(column, row).c_str();
  // <dimension> is widened once, when the sheet is saved.
  note_created(column, row);
  return c;
}

pugi::xml_node SheetEdit::emptied(std::uint32_t column, std::uint32_t row) {
  state_.sheets[index_].xml.changed = true;
  pugi::xml_node c = cell(column, row, true);
  // The master of a shared formula holds the text its dependents reuse:
  // they get their own before it goes.
  if (pugi::xml_node f = child(c, "f"); f && std::string_view(attr(f, "t")) == "shared" && f.attribute("ref")) {
    const std::string si = attr(f, "si");
    detail::unshare(child(state_.sheets[index_].xml.doc->document_element(), "sheetData"),
                    [&](const std::string& group) { return group == si; });
  }
  for (pugi::xml_node n = c.first_child(); n;) {
    pugi::xml_node next = n.next_sibling();
    std::string_view name = local(n.name());
    if (name == "f" || name == "v" || name == "is") c.remove_child(n);
    n = next;
  }
  c.remove_attribute("t");
  c.remove_attribute("cm");
  c.remove_attribute("vm");
  return c;
}

void SheetEdit::widen_dimension() {
  if (!created_) return;
  pugi::xml_node dimension = child(state_.sheets[index_].xml.doc->document_element(), "dimension");
  if (!dimension) return;
  std::string_view ref = attr(dimension, "ref");
  auto colon = ref.find(':');
  auto first = parse_ref(ref.substr(0, colon));
  auto last = colon == std::string_view::npos ? first : parse_ref(ref.substr(colon + 1));
  const auto& b = *created_;
  if (first.first == 0 || first.second == 0) first = {b[0], b[1]};
  first = {std::min(first.first, b[0]), std::min(first.second, b[1])};
  last = {std::max(last.first, b[2]), std::max(last.second, b[3])};
  set_attr(dimension, "ref", (cell_ref(first.first, first.second) + ":" + cell_ref(last.first, last.second)).c_str());
  created_.reset();
}

std::uint32_t SheetEdit::style(std::uint32_t column, std::uint32_t row) const {
  if (const detail::PackedRow* packed = packed_->find(row)) return packed->style(column).value_or(0);
  pugi::xml_node c = cell(column, row, false);
  return c ? c.attribute("s").as_uint() : 0;
}

void SheetEdit::set_style(std::uint32_t column, std::uint32_t row, std::uint32_t xf) {
  state_.sheets[index_].xml.changed = true;
  if (detail::PackedRow* packed = packed_->find(row)) {
    packed->set_style(column, xf);
    note_created(column, row);
    return;
  }
  pugi::xml_node c = cell(column, row, true);
  if (xf == 0) {
    c.remove_attribute("s");
  } else {
    set_attr(c, "s", std::to_string(xf).c_str());
  }
}

void SheetEdit::set_number(std::uint32_t column, std::uint32_t row, double value) {
  const std::string& p = state_.sheets[index_].xml.prefix;
  const std::string text = number_text(value);
  if (packed_->find(row)) {
    set_packed(column, row, packed_value(p, "", text));
    return;
  }
  pugi::xml_node c = emptied(column, row);
  c.append_child((p + "v").c_str()).text().set(text.c_str());
}

void SheetEdit::set_bool(std::uint32_t column, std::uint32_t row, bool value) {
  if (packed_->find(row)) {
    set_packed(column, row, packed_value(state_.sheets[index_].xml.prefix, R"( t="b")", value ? "1" : "0"));
    return;
  }
  pugi::xml_node c = emptied(column, row);
  c.append_attribute("t") = "b";
  c.append_child((state_.sheets[index_].xml.prefix + "v").c_str()).text().set(value ? "1" : "0");
}

void SheetEdit::set_text(std::uint32_t column, std::uint32_t row, std::string_view text) {
  const std::string& prefix = state_.sheets[index_].xml.prefix;
  if (packed_->find(row)) {
    std::string content = " t=\"inlineStr\"><" + prefix + "is><" + prefix + "t";
    content.append(needs_preserve(text) ? " xml:space=\"preserve\">" : ">");
    if (xml::needs_ooxml_escape(text)) {
      xml::escape(xml::ooxml_text(text), content);
    } else {
      xml::escape(text, content);
    }
    content.append("</").append(prefix).append("t></").append(prefix).append("is></").append(prefix).append("c>");
    set_packed(column, row, content);
    return;
  }
  pugi::xml_node c = emptied(column, row);
  c.append_attribute("t") = "inlineStr";
  pugi::xml_node t = c.append_child((prefix + "is").c_str()).append_child((prefix + "t").c_str());
  if (needs_preserve(text)) t.append_attribute("xml:space") = "preserve";
  t.text().set(xml::ooxml_text(text).c_str());
}

void SheetEdit::set_error(std::uint32_t column, std::uint32_t row, std::string_view error) {
  if (packed_->find(row)) {
    std::string escaped;
    xml::escape(error, escaped);
    set_packed(column, row, packed_value(state_.sheets[index_].xml.prefix, R"( t="e")", escaped));
    return;
  }
  pugi::xml_node c = emptied(column, row);
  c.append_attribute("t") = "e";
  c.append_child((state_.sheets[index_].xml.prefix + "v").c_str()).text().set(std::string(error).c_str());
}

void SheetEdit::clear(std::uint32_t column, std::uint32_t row) {
  if (const detail::PackedRow* packed = packed_->find(row)) {
    if (packed->style(column)) set_packed(column, row, "/>");
    return;
  }
  if (!cell(column, row, false)) return;
  emptied(column, row);
}

// ---- NewSheet ----

void NewSheet::start_row(std::uint32_t row) {
  if (in_row_) xml_ += "</row>";
  row_text_ = std::to_string(row);
  xml_ += R"(<row r=")";
  xml_ += row_text_;
  xml_ += R"(">)";
  in_row_ = true;
  row_ = row;
  last_row_ = std::max(last_row_, row);
}

void NewSheet::cell_start(std::uint32_t column, std::uint32_t xf, const char* type) {
  last_column_ = std::max(last_column_, column);
  while (column_names_.size() < column) column_names_.push_back(detail::column_name(column_names_.size() + 1));
  xml_ += R"(<c r=")";
  xml_ += column_names_[column - 1];
  xml_ += row_text_;
  xml_ += '"';
  if (xf != 0) fmt::format_to(std::back_inserter(xml_), R"( s="{}")", xf);
  if (type) {
    xml_ += R"( t=")";
    xml_ += type;
    xml_ += '"';
  }
  xml_ += '>';
}

void NewSheet::number(std::uint32_t column, double value, std::uint32_t xf) {
  cell_start(column, xf, nullptr);
  xml_ += "<v>";
  display::round_trip(value, xml_);
  xml_ += "</v></c>";
}

void NewSheet::boolean(std::uint32_t column, bool value, std::uint32_t xf) {
  cell_start(column, xf, "b");
  xml_ += value ? "<v>1</v></c>" : "<v>0</v></c>";
}

void NewSheet::text(std::uint32_t column, std::string_view text, std::uint32_t xf) {
  cell_start(column, xf, "inlineStr");
  xml_ += needs_preserve(text) ? R"(<is><t xml:space="preserve">)" : "<is><t>";
  if (xml::needs_ooxml_escape(text)) {
    xml::escape(xml::ooxml_text(text), xml_);
  } else {
    xml::escape(text, xml_);
  }
  xml_ += "</t></is></c>";
}

void NewSheet::error(std::uint32_t column, std::string_view error, std::uint32_t xf) {
  cell_start(column, xf, "e");
  xml_ += "<v>";
  xml::escape(error, xml_);
  xml_ += "</v></c>";
}

}  // namespace xlsx
