/*
 * Edits an existing xlsx package and writes the result as a new zip. Opening parses the workbook
 * part, its relationships, the content types and the styles into one shared `EditState`; a
 * worksheet is parsed when it is first asked for, and appended sheets are kept as text beside it.
 * Saving first settles which parts differ, relying on each tree's `changed` flag, then rebuilds
 * the archive from those and from the source file, which must still be readable at its old path.
 * It also alters the shared trees and uses up the appended sheets' text, so edits come before it.
 */
#include "xlsx/editor.h"

#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "xlsx/internal/archive.h"
#include "xlsx/internal/edit_state.h"
#include "xlsx/internal/packed_rows.h"
#include "xlsx/internal/xml_names.h"

namespace xlsx {

namespace {

using detail::attr;
using detail::child;
using detail::EditState;
using detail::local;
using detail::XmlPart;
using detail::zip_message;

constexpr const char* kRelationshipsNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
// These full types are only written. Lookups compare just the ending, so a file whose types start
// with another base URI is still understood.
constexpr const char* kWorksheetType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet";
constexpr const char* kStylesType = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles";
constexpr const char* kWorksheetContent = "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml";
constexpr const char* kStylesContent = "application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml";
constexpr const char* kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

// The result converts to an `Expected` of whatever type the caller returns, so one helper serves
// them all.
tl::unexpected<Error> fail(std::string message) { return tl::unexpected(Error{std::move(message)}); }

// The colon is kept: `x:workbook` gives `x:` and `workbook` gives an empty string, so callers can
// put the result before a local name without a test. New elements then land in the root's
// namespace.
std::string prefix_of(pugi::xml_node root) {
  std::string_view name = root.name();
  auto colon = name.find(':');
  return colon == std::string_view::npos ? "" : std::string(name.substr(0, colon + 1));
}

// A missing optional part is a success with an empty document, so callers that pass `required` as
// false must test `document_element()` before relying on it.
Expected<XmlPart> load_part(const detail::Archive& archive, const std::string& name, bool required) {
  XmlPart part;
  part.name = name;
  part.doc = std::make_unique<pugi::xml_document>();
  auto text = archive.read(name);
  if (!text) return tl::unexpected(text.error());
  if (!*text) {
    if (required) return fail(fmt::format("not a workbook: the part {} is missing", name));
    return part;
  }
  // Keeping the declaration lets it be written back as it was. Whitespace that is an element's
  // only content, as in `<t> </t>`, is cell text and must survive, while whitespace between
  // elements is dropped. pugixml parses a copy, so `text` may go away afterwards.
  auto parsed = part.doc->load_buffer((*text)->data(), (*text)->size(),
                                      pugi::parse_default | pugi::parse_declaration | pugi::parse_ws_pcdata_single);
  if (!parsed) return fail(fmt::format("the workbook part {} is broken: {}", name, parsed.description()));
  part.prefix = prefix_of(part.doc->document_element());
  return part;
}

// `xl/workbook.xml` gives `xl/_rels/workbook.xml.rels`; a name without a folder, such as `a.xml`,
// gives `_rels/a.xml.rels`.
std::string rels_part_of(std::string_view part) {
  auto slash = part.rfind('/');
  std::string dir(slash == std::string_view::npos ? "" : part.substr(0, slash + 1));
  return dir + "_rels/" + std::string(slash == std::string_view::npos ? part : part.substr(slash + 1)) + ".rels";
}

// The target of the first relationship of `rels` whose type ends with `suffix`.
std::string target_of_type(const XmlPart& rels, std::string_view source, std::string_view suffix) {
  for (pugi::xml_node rel : rels.doc->document_element().children()) {
    // An external target is an address outside the package, so it can't be resolved to a part
    // name.
    if (std::string_view(attr(rel, "Type")).ends_with(suffix) && std::string_view(attr(rel, "TargetMode")) != "External") {
      return detail::resolve(source, attr(rel, "Target"));
    }
  }
  // Empty means no match; `open` then falls back to a default part name.
  return {};
}

// "/xl/worksheets/sheet3.xml" → relative to the workbook's folder.
std::string relative_to(std::string_view from_part, std::string_view part) {
  auto slash = from_part.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? "" : from_part.substr(0, slash + 1);
  // From `xl/workbook.xml`, the part `xl/worksheets/sheet3.xml` becomes `worksheets/sheet3.xml`. A
  // part outside `xl/` can't be reached by cutting the folder off, so it gets a leading slash and
  // counts from the package root.
  if (part.starts_with(dir)) return std::string(part.substr(dir.size()));
  std::string absolute(1, '/');
  absolute.append(part);
  return absolute;
}

// Raw format adds no indentation or line breaks, which could otherwise end up in the sheet as
// text.
std::string serialize(const pugi::xml_document& doc) {
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw, pugi::encoding_utf8);
  return out.str();
}

bool has_override(const XmlPart& types, std::string_view part_name) {
  for (pugi::xml_node o : types.doc->document_element().children()) {
    if (local(o.name()) == "Override" && std::string_view(attr(o, "PartName")) == part_name) return true;
  }
  return false;
}

// Archive names have no leading slash but content types write one, hence the added `/`. When the
// part already has an override, that entry stays untouched and nothing is marked as changed.
void add_override(XmlPart& types, const std::string& part, const char* content_type) {
  const std::string name = "/" + part;
  if (has_override(types, name)) return;
  auto o = types.doc->document_element().append_child((types.prefix + "Override").c_str());
  o.append_attribute("PartName") = name.c_str();
  o.append_attribute("ContentType") = content_type;
  types.changed = true;
}

// A relationship id not used in `rels`.
std::string new_relationship_id(const XmlPart& rels) {
  std::set<std::string> used;
  for (pugi::xml_node rel : rels.doc->document_element().children()) used.insert(attr(rel, "Id"));
  // Counting starts past the number of ids, which is usually free at once. With rId1, rId2 and
  // rId4 the first try is rId4, which is taken, so the result is rId5.
  for (int n = static_cast<int>(used.size()) + 1;; ++n) {
    std::string id = fmt::format("rId{}", n);
    if (!used.contains(id)) return id;
  }
}

void add_relationship(XmlPart& rels, const std::string& id, const char* type, const std::string& target) {
  auto rel = rels.doc->document_element().append_child((rels.prefix + "Relationship").c_str());
  rel.append_attribute("Id") = id.c_str();
  rel.append_attribute("Type") = type;
  rel.append_attribute("Target") = target.c_str();
  rels.changed = true;
}

// The prefix bound to the relationships namespace in the workbook part, for
// the r:id of a new <sheet>; binds "r" when nothing is bound yet.
std::string relationships_prefix(XmlPart& workbook) {
  auto root = workbook.doc->document_element();
  for (pugi::xml_attribute a : root.attributes()) {
    std::string_view name = a.name();
    if (name.starts_with("xmlns:") && std::string_view(a.value()) == kRelationshipsNs) {
      // Six characters are `xmlns:`, so `xmlns:rel` gives `rel:`.
      return std::string(name.substr(6)) + ":";
    }
  }
  // The `changed` flag isn't set here; `save` sets it once the new sheets are in.
  root.append_attribute("xmlns:r") = kRelationshipsNs;
  return "r:";
}

}  // namespace

namespace detail {

// `index` counts only the sheets the source workbook had. Appended sheets come after them in
// `sheet_names()`, but their positions are refused here. Messages count from 1, so index 2 is
// reported as sheet number 3.
Expected<SheetEdit*> load_sheet(EditState& state, std::size_t index) {
  if (index >= state.sheets.size()) return fail(fmt::format("the workbook has no sheet number {}", index + 1));
  auto& sheet = state.sheets[index];
  if (!sheet.edit) {
    if (sheet.part.empty()) return fail(fmt::format("the sheet `{}` has no part in the workbook", sheet.name));
    auto xml = xlsx::load_part(state.archive, sheet.part, true);
    if (!xml) return tl::unexpected(xml.error());
    if (local(xml->doc->document_element().name()) != "worksheet") {
      return fail(fmt::format("the sheet `{}` isn't a worksheet", sheet.name));
    }
    // `edit` is set last and marks the sheet as loaded: after a failure it is still null and the
    // next call tries again, while after a success later calls return the same object with its
    // edits.
    sheet.xml = std::move(*xml);
    sheet.edit.reset(new SheetEdit(state, index));
  }
  return sheet.edit.get();
}

// Three outcomes: a pointer to the tree, a null pointer when the archive has no such part, or an
// error when it can't be read. The tree is kept in `state.parts`, where `save` finds it again, so
// changes must be made through this pointer and flagged as `changed`.
Expected<XmlPart*> load_part(EditState& state, const std::string& name) {
  if (auto it = state.parts.find(name); it != state.parts.end()) return &it->second;
  if (!state.archive.has(name)) return static_cast<XmlPart*>(nullptr);
  auto part = xlsx::load_part(state.archive, name, true);
  if (!part) return tl::unexpected(part.error());
  return &(state.parts[name] = std::move(*part));
}

// Pairs each internal target's part name with the last piece of its type, slash included, such as
// `/drawing`. It reads the archive's own copy, so relationships changed in a loaded tree don't
// show up here.
Expected<std::vector<std::pair<std::string, std::string>>> related(EditState& state, const std::string& part) {
  std::vector<std::pair<std::string, std::string>> out;
  auto rels = xlsx::load_part(state.archive, rels_part_of(part), false);
  if (!rels) return tl::unexpected(rels.error());
  // A part without relationships has no such file, which is an empty list and no error.
  if (!rels->doc->document_element()) return out;
  for (pugi::xml_node rel : rels->doc->document_element().children()) {
    if (std::string_view(attr(rel, "TargetMode")) == "External") continue;
    std::string_view type = attr(rel, "Type");
    auto slash = type.rfind('/');
    out.emplace_back(detail::resolve(part, attr(rel, "Target")),
                     std::string(slash == std::string_view::npos ? type : type.substr(slash)));
  }
  return out;
}

}  // namespace detail

Expected<Editor> Editor::open(const std::filesystem::path& path) {
  auto archive = detail::Archive::open(path);
  if (!archive) return tl::unexpected(archive.error());
  // Every entry is copied into the saved workbook: one named outside the
  // archive's tree would travel on to whoever unpacks the copy.
  auto unsafe = archive->unsafe_entry();
  if (!unsafe) return tl::unexpected(unsafe.error());
  if (*unsafe) {
    return fail(fmt::format("the workbook holds an entry named `{}`, outside the workbook's own folders; "
                            "refusing to copy it (save the workbook again from the spreadsheet program)",
                            **unsafe));
  }
  auto state = std::make_unique<EditState>();
  state->archive = std::move(*archive);
  state->source = path;

  auto root_rels = load_part(state->archive, "_rels/.rels", false);
  if (!root_rels) return tl::unexpected(root_rels.error());
  std::string workbook_part = root_rels->doc->document_element()
                                  ? target_of_type(*root_rels, "", "/officeDocument")
                                  : std::string();
  // The usual place of the workbook part, for packages whose root relationships are absent or
  // don't name it.
  if (workbook_part.empty()) workbook_part = "xl/workbook.xml";

  auto workbook = load_part(state->archive, workbook_part, true);
  if (!workbook) return tl::unexpected(workbook.error());
  state->workbook = std::move(*workbook);
  // Taken after the move into `state`, so the node belongs to the document that is kept.
  pugi::xml_node wb = state->workbook.doc->document_element();
  if (local(wb.name()) != "workbook") return fail("not a workbook: " + workbook_part + " holds no workbook");
  std::string_view date1904 = attr(child(wb, "workbookPr"), "date1904");
  // Both spellings of an XML boolean count as true; anything else means the 1900 date system.
  state->date1904 = date1904 == "1" || date1904 == "true";

  // Required, unlike the root relationships: without it no sheet's part could be found.
  auto rels = load_part(state->archive, rels_part_of(workbook_part), true);
  if (!rels) return tl::unexpected(rels.error());
  state->workbook_rels = std::move(*rels);
  auto types = load_part(state->archive, "[Content_Types].xml", true);
  if (!types) return tl::unexpected(types.error());
  state->content_types = std::move(*types);

  std::map<std::string, std::string> targets;
  for (pugi::xml_node rel : state->workbook_rels.doc->document_element().children()) {
    targets[attr(rel, "Id")] = detail::resolve(workbook_part, attr(rel, "Target"));
  }
  for (pugi::xml_node s : child(wb, "sheets").children()) {
    if (local(s.name()) != "sheet") continue;
    EditState::Sheet sheet;
    sheet.name = attr(s, "name");
    auto target = targets.find(attr(s, "id"));
    // A sheet whose id has no relationship stays in the list with an empty part name, so that
    // indexes still match the workbook's order. `load_sheet` reports it when it is asked for.
    if (target != targets.end()) sheet.part = target->second;
    state->sheets.push_back(std::move(sheet));
  }

  std::string styles_part = target_of_type(state->workbook_rels, workbook_part, "/styles");
  if (styles_part.empty()) {
    // A workbook without styles: start the part Excel expects, added at save
    // when a cell needed a format.
    styles_part = "xl/styles.xml";
    state->styles_new = true;
    state->styles.name = styles_part;
    state->styles.doc = std::make_unique<pugi::xml_document>();
    // Excel reserves the first two fills for `none` and `gray125`, so both are present. Entry 0 of
    // `cellXfs` is the format of cells that name no style.
    state->styles.doc->load_string(
        R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
        R"(<fonts count="1"><font><sz val="11"/><name val="Calibri"/><family val="2"/></font></fonts>)"
        R"(<fills count="2"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill></fills>)"
        R"(<borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>)"
        R"(<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>)"
        R"(<cellXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/></cellXfs>)"
        R"(<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles>)"
        R"(</styleSheet>)");
  } else {
    auto styles = load_part(state->archive, styles_part, true);
    if (!styles) return tl::unexpected(styles.error());
    state->styles = std::move(*styles);
  }
  return Editor(std::move(state));
}

// `styles_` works on the state behind `state_`, so `state_` has to be initialized first.
Editor::Editor(std::unique_ptr<EditState> state) : state_(std::move(state)), styles_(*state_) {}
// The `EditState` stays at its address when the pointer moves, so `SheetEdit` objects that refer
// to it remain valid. `styles_` is built again on that same state. The moved-from editor has no
// state left and must not be used.
Editor::Editor(Editor&& other) noexcept : state_(std::move(other.state_)), styles_(*state_) {}
Editor::~Editor() = default;

// The source's sheets come first, then the appended ones in the order they were added, which is
// also their order in the saved workbook.
std::vector<std::string> Editor::sheet_names() const {
  std::vector<std::string> names;
  for (const auto& s : state_->sheets) names.push_back(s.name);
  for (const auto& s : state_->added) names.push_back(s.name);
  return names;
}

bool Editor::date1904() const { return state_->date1904; }

Expected<SheetEdit*> Editor::sheet(std::size_t index) { return detail::load_sheet(*state_, index); }

Expected<NewSheet*> Editor::append_sheet(const std::string& name) {
  for (const auto& existing : sheet_names()) {
    if (existing == name) return fail("a sheet of that name already exists");
  }
  // A part name no entry of the archive or earlier appended sheet has.
  std::set<std::string> taken;
  for (const auto& s : state_->sheets) taken.insert(s.part);
  for (const auto& s : state_->added) taken.insert(s.part);
  std::string part;
  // With three sheets the first try is `sheet4.xml`; if that is taken, `sheet5.xml` follows, and
  // so on. The archive is asked too, since it may hold a part of that name that no sheet refers
  // to.
  for (std::size_t n = state_->sheets.size() + state_->added.size() + 1;; ++n) {
    part = fmt::format("xl/worksheets/sheet{}.xml", n);
    if (!taken.contains(part) && !state_->archive.has(part)) break;
  }
  EditState::Added added{name, part, std::unique_ptr<NewSheet>(new NewSheet)};
  state_->added.push_back(std::move(added));
  // The sheet lives on the heap, so this pointer stays valid when later calls make `added` grow.
  return state_->added.back().sheet.get();
}

Expected<void> Editor::save(const std::filesystem::path& path) {
  auto& s = *state_;
  const std::string& workbook_part = s.workbook.name;

  // The parts the changes touch, as text, and the large ones as what writes
  // them piece by piece: a file beside the target takes the pieces, and
  // libzip reads it as it compresses, so that no sheet's text is held
  // whole a second time.
  using Write = std::function<bool(std::string_view)>;
  std::map<std::string, std::string> replaced;
  std::map<std::string, std::function<bool(const Write&)>> streamed;
  std::set<std::string> dropped;
  bool edited = false;
  // A sheet that was only looked at has an `edit` but no change, and doesn't count.
  for (auto& sheet : s.sheets) edited |= sheet.edit && sheet.xml.changed;
  if (edited || !s.added.empty()) {
    // A formula's cached value may depend on what changed, on its own sheet
    // or any other; readers that don't recalculate on open would show the
    // stale one. Without it they compute the formula. So every worksheet
    // loses the cached values of its formulas.
    for (std::size_t i = 0; i < s.sheets.size(); ++i) {
      // A loaded sheet skips the text search, because its tree may have gained formulas the
      // archive's copy lacks. The patterns cover a plain, an attributed and a self-closed `f`
      // element, with and without a prefix; a false hit costs only a parse.
      if (!s.sheets[i].edit) {
        // A sheet not taken yet is parsed only when it holds a formula.
        auto formulas = s.archive.contains(s.sheets[i].part, {"<f>", "<f ", "<f/", ":f>", ":f ", ":f/"});
        if (!formulas) return tl::unexpected(formulas.error());
        if (!*formulas) continue;
      }
      if (!detail::load_sheet(s, i)) continue;  // a chart sheet holds no cells
      auto& sheet = s.sheets[i];
      for (pugi::xml_node row : child(sheet.xml.doc->document_element(), "sheetData").children()) {
        for (pugi::xml_node c : row.children()) {
          if (!child(c, "f")) continue;
          pugi::xml_node v = child(c, "v");
          // A formula cell with neither a value nor a type is already as wanted. Skipping it keeps
          // `changed` unset, so that an unaffected sheet is copied instead of rewritten.
          if (!v && !c.attribute("t")) continue;
          if (v) c.remove_child(v);
          // `t` gives the type of the value, so it goes with it: `<c r="B2"
          // t="str"><f>A1</f><v>x</v></c>` becomes `<c r="B2"><f>A1</f></c>`.
          c.remove_attribute("t");
          sheet.xml.changed = true;
        }
      }
    }
  }
  // Runs after the formulas were handled, so sheets changed only by that step are written too. The
  // dimension is updated before the tree is turned into text, or the text would carry the old one.
  for (auto& sheet : s.sheets) {
    if (sheet.edit && sheet.xml.changed) {
      sheet.edit->widen_dimension();
      std::string text = serialize(*sheet.xml.doc);
      if (sheet.edit->packed_->empty()) {
        replaced[sheet.part] = std::move(text);
      } else {
        // The packed rows are spliced in as it is written.
        streamed[sheet.part] = [&sheet, text = std::move(text)](const Write& write) {
          // Runs later, when the part's file is written; until then `s.sheets` must not grow or
          // shrink, as `sheet` is a reference into it.
          return sheet.edit->packed_->splice(text, sheet.xml.prefix, write);
        };
      }
    }
  }
  pugi::xml_node wb = s.workbook.doc->document_element();
  if (!s.added.empty()) {
    const std::string r = relationships_prefix(s.workbook);
    pugi::xml_node sheets = child(wb, "sheets");
    unsigned max_id = 0;
    // Sheet ids must be unique but needn't be consecutive: with 1 and 5 in use, the next new sheet
    // gets 6.
    for (pugi::xml_node sheet : sheets.children()) max_id = std::max(max_id, sheet.attribute("sheetId").as_uint());
    for (auto& added : s.added) {
      // A new sheet needs three entries that agree: a relationship, a content type for its part,
      // and a `<sheet>` that carries the relationship's id. The id is chosen anew in each round,
      // after the previous one was added, so two new sheets can't share it.
      const std::string id = new_relationship_id(s.workbook_rels);
      add_relationship(s.workbook_rels, id, kWorksheetType, relative_to(workbook_part, added.part));
      add_override(s.content_types, added.part, kWorksheetContent);
      auto node = sheets.append_child((s.workbook.prefix + "sheet").c_str());
      node.append_attribute("name") = added.name.c_str();
      node.append_attribute("sheetId") = ++max_id;
      node.append_attribute((r + "id").c_str()) = id.c_str();
      auto& sheet = *added.sheet;
      // The last row is still open at this point, and `</sheetData>` may only follow its end tag.
      if (sheet.in_row_) sheet.xml_ += "</row>", sheet.in_row_ = false;
      std::string head = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
      head += fmt::format("\n<worksheet xmlns=\"{}\" xmlns:r=\"{}\">", kMainNs, kRelationshipsNs);
      // The dimension stands before the rows but depends on them, so the head is made only now and
      // kept apart from the row text. Without a row there is no range to state.
      if (sheet.last_row_ > 0) {
        head += fmt::format(R"(<dimension ref="A1:{}{}"/>)", detail::column_name(sheet.last_column_), sheet.last_row_);
      }
      head += "<sheetData>";
      streamed[added.part] = [&sheet, head = std::move(head)](const Write& write) {
        const bool done = write(head) && write(sheet.xml_) && write("</sheetData></worksheet>");
        // Swapping with an empty string gives the memory back, which `clear()` needn't do. The
        // rows can therefore be written out only once.
        std::string().swap(sheet.xml_);  // the file is the copy kept
        return done;
      };
    }
    s.workbook.changed = true;
  }
  if (edited || !s.added.empty()) {
    // The calculation chain lists formula cells; one that no longer matches
    // the sheets makes Excel call the file corrupt. Excel rebuilds it, and
    // recalculates everything on open.
    for (pugi::xml_node rel = s.workbook_rels.doc->document_element().first_child(); rel;) {
      // Fetched before `rel` may be removed, since a removed node has no sibling to go on from.
      pugi::xml_node next = rel.next_sibling();
      if (std::string_view(attr(rel, "Type")).ends_with("/calcChain")) {
        const std::string chain = detail::resolve(workbook_part, attr(rel, "Target"));
        dropped.insert(chain);
        s.workbook_rels.doc->document_element().remove_child(rel);
        s.workbook_rels.changed = true;
        for (pugi::xml_node o : s.content_types.doc->document_element().children()) {
          if (std::string_view(attr(o, "PartName")) == "/" + chain) {
            s.content_types.doc->document_element().remove_child(o);
            // Stops at once, because the loop can't step on from the node just removed.
            break;
          }
        }
        s.content_types.changed = true;
      }
      rel = next;
    }
    pugi::xml_node calc = child(wb, "calcPr");
    if (!calc) {
      // calcPr follows the elements a workbook may have before it.
      pugi::xml_node after;
      // The schema fixes the order of a workbook's children. The last one found of those that may
      // precede `calcPr` is remembered: after `sheets` and `definedNames` it goes behind
      // `definedNames`, ahead of anything like `extLst`.
      for (pugi::xml_node c : wb.children()) {
        std::string_view n = local(c.name());
        if (n == "fileVersion" || n == "fileSharing" || n == "workbookPr" || n == "workbookProtection" ||
            n == "bookViews" || n == "sheets" || n == "functionGroups" || n == "externalReferences" ||
            n == "definedNames") {
          after = c;
        }
      }
      calc = after ? wb.insert_child_after((s.workbook.prefix + "calcPr").c_str(), after)
                   : wb.prepend_child((s.workbook.prefix + "calcPr").c_str());
    }
    (calc.attribute("fullCalcOnLoad") ? calc.attribute("fullCalcOnLoad") : calc.append_attribute("fullCalcOnLoad")) =
        "1";
    s.workbook.changed = true;
  }
  if (s.styles.changed) {
    // Only a part the package didn't have needs a relationship and a content type; an existing
    // styles part has them already.
    if (s.styles_new) {
      add_relationship(s.workbook_rels, new_relationship_id(s.workbook_rels), kStylesType,
                       relative_to(workbook_part, s.styles.name));
      add_override(s.content_types, s.styles.name, kStylesContent);
    }
    replaced[s.styles.name] = serialize(*s.styles.doc);
  }
  for (auto& [name, part] : s.parts) {
    if (part.changed) replaced[name] = serialize(*part.doc);
  }
  // Comes after the parsed parts, so where a name has both a changed tree and a text, the text
  // wins.
  for (auto& [name, text] : s.texts) replaced[name] = text;
  // Serialized last, since the steps above may still add to or remove from all three.
  for (XmlPart* part : {&s.workbook, &s.workbook_rels, &s.content_types}) {
    if (part->changed) replaced[part->name] = serialize(*part->doc);
  }

  // Written beside the target and renamed into place, so that a failure
  // leaves the target as it was.
  std::filesystem::path temp = path;
  // In process 41, `out.xlsx` gives `out.xlsx.41.tmp`, so two processes saving to the same target
  // don't write into one file.
  temp += fmt::format(".{}.tmp", ::getpid());
  int code = 0;
  zip_t* out = zip_open(temp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!out) return fail(zip_message(code));
  // libzip copies unchanged entries from a second handle on the source,
  // compressed data as stored.
  int source_code = 0;
  // The source may be the target itself: the old file isn't touched before the final rename, and
  // by then this handle is closed.
  zip_t* source = zip_open(s.source.c_str(), ZIP_RDONLY, &source_code);
  std::map<std::string, std::filesystem::path> files;  // parts written to a file first
  auto remove_files = [&] {
    std::error_code ignored;
    for (const auto& [name, file] : files) std::filesystem::remove(file, ignored);
  };
  // Discarding drops the output without writing it. `out` goes before `source` and the part files,
  // because its entries may still refer to them.
  auto abandon = [&](std::string text) {
    zip_discard(out);
    if (source) zip_discard(source);
    std::filesystem::remove(temp);
    remove_files();
    return fail(std::move(text));
  };
  if (!source) return abandon("can't read the template again");
  for (const auto& [name, write_part] : streamed) {
    std::filesystem::path file = temp;
    file += fmt::format(".{}", files.size() + 1);
    // Recorded before the file is created, so `abandon` also removes one that was only partly
    // written.
    files[name] = file;
    std::FILE* f = std::fopen(file.c_str(), "wb");
    if (!f) return abandon(fmt::format("can't create {}: {}", file.string(), std::strerror(errno)));
    int write_errno = 0;
    const bool written = write_part([&](std::string_view piece) {
      if (std::fwrite(piece.data(), 1, piece.size(), f) == piece.size()) return true;
      // `errno` may still be 0 after a short write; EIO then stands in, so that the failure isn't
      // taken for success below.
      write_errno = errno != 0 ? errno : EIO;
      return false;
    });
    // Closing flushes what is still buffered, so a full disk may show only here. An earlier write
    // error is kept, as it came first.
    if (std::fclose(f) != 0 && written) write_errno = errno != 0 ? errno : EIO;
    if (!written || write_errno != 0) {
      return abandon(fmt::format("can't write {}: {}", file.string(), std::strerror(write_errno)));
    }
  }
  std::set<std::string> written;
  // Takes over `src`: once added it belongs to libzip, and if adding fails it has to be freed
  // here. `ours` is false for entries copied from the source, which keep the compression they
  // have.
  auto add = [&](const std::string& name, zip_source_t* src, bool ours) -> bool {
    if (!src) return false;
    const zip_int64_t index = zip_file_add(out, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(src);
      return false;
    }
    // The parts written here are large and repetitive XML: the fastest
    // deflate level costs a little size and saves most of the time.
    if (ours && zip_set_file_compression(out, index, ZIP_CM_DEFLATE, 1) < 0) return false;
    written.insert(name);
    return true;
  };
  const zip_int64_t entries = zip_get_num_entries(source, 0);
  // Following the source's order keeps replaced parts in their old places in the archive.
  for (zip_int64_t i = 0; i < entries; ++i) {
    const char* entry = zip_get_name(source, i, 0);
    if (!entry) return abandon(zip_message(source));
    const std::string name = entry;
    // A name that occurs twice in the source is taken once, since libzip refuses to add a second
    // entry under the same name.
    if (dropped.contains(name) || written.contains(name)) continue;
    auto change = replaced.find(name);
    auto file = files.find(name);
    zip_source_t* src = nullptr;
    if (file != files.end()) {
      // Only a reference for now: libzip reads the file during `zip_close`, so it must exist until
      // then. The -1 means up to its end.
      src = zip_source_file(out, file->second.c_str(), 0, -1);
    } else if (change != replaced.end()) {
      // The final 0 leaves the buffer with us. libzip doesn't copy it, so `replaced` must stay
      // unchanged until `zip_close` is done.
      src = zip_source_buffer(out, change->second.data(), change->second.size(), 0);
    } else {
      src = zip_source_zip(out, source, i, ZIP_FL_COMPRESSED, 0, -1);
    }
    if (!add(name, src, file != files.end() || change != replaced.end())) return abandon(zip_message(out));
  }
  // What is left has no entry in the source, such as a newly made styles part.
  for (const auto& [name, text] : replaced) {
    if (written.contains(name)) continue;
    if (!add(name, zip_source_buffer(out, text.data(), text.size(), 0), true)) return abandon(zip_message(out));
  }
  // Appended sheets arrive here, as their part names were chosen to be absent from the archive.
  for (const auto& [name, file] : files) {
    if (written.contains(name)) continue;
    if (!add(name, zip_source_file(out, file.c_str(), 0, -1), true)) return abandon(zip_message(out));
  }
  // The actual reading, compressing and writing happens in this call, so most input and disk
  // errors surface here. On failure the handle stays open: its message is read first, then it is
  // discarded.
  if (zip_close(out) < 0) {
    std::string text = zip_message(out);
    zip_discard(out);
    zip_discard(source);
    std::filesystem::remove(temp);
    remove_files();
    return fail(text);
  }
  zip_discard(source);
  remove_files();
  std::error_code error;
  // The temporary file is in the target's folder, so this replaces an existing target in one step.
  // The overload with `error` reports a failure by value instead of throwing.
  std::filesystem::rename(temp, path, error);
  if (error) {
    std::filesystem::remove(temp);
    return fail(error.message());
  }
  return {};
}

}  // namespace xlsx
