#pragma once
// What an open `Editor` holds: the source archive, the parsed parts it may
// change, the sheets taken for changing and the sheets appended.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "xlsx/editor.h"
#include "xlsx/internal/archive.h"

namespace xlsx::detail {

/// A parsed XML part and the namespace prefix ("x:" or "") of its
/// SpreadsheetML elements, used for the elements added to it.
struct XmlPart {
  std::string name;
  std::unique_ptr<pugi::xml_document> doc;
  std::string prefix;
  bool changed = false;
};

/// "A", "B", ..., "XFD" of a column counted from 1.
std::string column_name(std::uint32_t column);
/// The column and row (from 1) of an A1 reference such as "BC12"; zeros
/// for parts that are missing.
std::pair<std::uint32_t, std::uint32_t> parse_ref(std::string_view ref);

struct EditState {
  Archive archive;
  std::filesystem::path source;
  XmlPart workbook;
  XmlPart workbook_rels;
  XmlPart content_types;
  XmlPart styles;
  bool styles_new = false;  // the workbook had no styles part
  bool date1904 = false;

  struct Sheet {
    std::string name;
    std::string part;
    XmlPart xml;                          // loaded when first taken
    std::unique_ptr<SheetEdit> edit;
  };
  std::vector<Sheet> sheets;
  struct Added {
    std::string name;
    std::string part;
    std::unique_ptr<NewSheet> sheet;
  };
  std::vector<Added> added;

  // Other parts changed by a row insertion (tables, drawings, comments,
  // charts), parsed; and VML parts, as text.
  std::map<std::string, XmlPart> parts;
  std::map<std::string, std::string> texts;

  std::map<std::pair<std::uint32_t, std::string>, std::uint32_t> number_format_xfs;
  std::map<std::uint32_t, std::uint32_t> bold_xfs;
};

/// Parses sheet `index` on first use; its `edit` is set from then on.
Expected<SheetEdit*> load_sheet(EditState& state, std::size_t index);
/// A part of the archive, parsed and kept for changing; none when absent.
Expected<XmlPart*> load_part(EditState& state, const std::string& name);
/// The parts a part's relationships point to, with their type suffix
/// ("/table", "/drawing", ...).
Expected<std::vector<std::pair<std::string, std::string>>> related(EditState& state, const std::string& part);

}  // namespace xlsx::detail
