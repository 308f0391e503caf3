/*
 * Opens a workbook archive and loads what its sheets share, leaving the sheets themselves unread.
 * Both entry points wrap an archive in a Book and pass it to load(), which follows the root
 * relationships to the workbook part, then that part's own relationships to the sheets, styles and
 * shared strings. Small parts are parsed into a document tree, while shared strings are streamed
 * under a memory bound. Once loaded, the Book is held as const and shared with the sheet readers.
 */
#include "xlsx/workbook.h"

#include <charconv>
#include <map>
#include <string_view>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "xlsx/date_format.h"
#include "xlsx/internal/book.h"
#include "xlsx/internal/xml_names.h"
#include "xlsx/internal/xml_pull.h"

namespace xlsx {

namespace {

using detail::attr;
using detail::Book;
using detail::child;
using detail::local;
using detail::resolve;

tl::unexpected<Error> fail(std::string message) { return tl::unexpected(Error{std::move(message)}); }

// The root element of a small XML part; an empty document when absent.
Expected<std::unique_ptr<pugi::xml_document>> parse_part(const detail::Archive& archive,
                                                         std::string_view name, bool required) {
  // Three outcomes: a read error, an absent part (an empty optional) and the text. Absence is an
  // error just for a required part.
  auto text = archive.read(name);
  if (!text) return tl::unexpected(text.error());
  auto doc = std::make_unique<pugi::xml_document>();
  if (!*text) {
    if (required) return fail(fmt::format("not a workbook: the part {} is missing", name));
    return doc;
  }
  // load_buffer makes its own copy, so the document doesn't depend on `text` after the return.
  auto parsed = doc->load_buffer((*text)->data(), (*text)->size());
  if (!parsed)
    return fail(fmt::format("the workbook part {} is broken: {}", name, parsed.description()));
  return doc;
}

// The relationships of `source`: id -> (type, target part).
Expected<std::map<std::string, std::pair<std::string, std::string>>> relationships(
    const detail::Archive& archive, std::string_view source) {
  // For xl/workbook.xml this gives xl/_rels/workbook.xml.rels. An empty source stands for the
  // whole archive and gives _rels/.rels.
  auto slash = source.rfind('/');
  std::string dir(slash == std::string_view::npos ? "" : source.substr(0, slash + 1));
  std::string file(slash == std::string_view::npos ? source : source.substr(slash + 1));
  auto doc = parse_part(archive, dir + "_rels/" + file + ".rels", false);
  if (!doc) return tl::unexpected(doc.error());
  std::map<std::string, std::pair<std::string, std::string>> out;
  for (pugi::xml_node rel : child(**doc, "Relationships").children()) {
    if (local(rel.name()) != "Relationship") continue;
    std::string_view mode = attr(rel, "TargetMode");
    // An external target isn't a part of the archive. A sheet that points to one is treated as
    // having no part.
    if (mode == "External") continue;
    // Targets are stored resolved against the source, ready for archive lookups. If an id is
    // repeated, the last one wins.
    out[attr(rel, "Id")] = {attr(rel, "Type"), resolve(source, attr(rel, "Target"))};
  }
  return out;
}

// Compares just the end of the type, so the namespace before it may vary: x/styles matches
// /styles. With several matches, the one with the lowest id in string order is taken.
std::string of_type(const std::map<std::string, std::pair<std::string, std::string>>& rels,
                    std::string_view suffix, std::string fallback) {
  for (const auto& [id, rel] : rels)
    if (std::string_view(rel.first).ends_with(suffix)) return rel.second;
  return fallback;
}

bool truthy(std::string_view v) { return v == "1" || v == "true"; }

// Empty or non-numeric text gives 0, as from_chars leaves v alone then.
std::uint32_t number(std::string_view text) {
  std::uint32_t v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

// Fills date_styles so that its index is the style number a cell carries in its s attribute.
// Without a styles part the table stays empty and no cell is marked as a date.
Expected<void> read_styles(Book& book, const std::string& part) {
  auto doc = parse_part(book.archive, part, false);
  if (!doc) return tl::unexpected(doc.error());
  pugi::xml_node sheet = child(**doc, "styleSheet");
  std::map<std::uint32_t, bool> custom;
  for (pugi::xml_node f : child(sheet, "numFmts").children())
    if (local(f.name()) == "numFmt")
      custom[number(attr(f, "numFmtId"))] = date_format_code(attr(f, "formatCode"));
  for (pugi::xml_node xf : child(sheet, "cellXfs").children()) {
    // Skipped nodes add no entry, which keeps the positions in step with the <xf> elements.
    if (local(xf.name()) != "xf") continue;
    std::uint32_t id = number(attr(xf, "numFmtId"));
    auto it = custom.find(id);
    // A format the workbook defines takes precedence over the built-in meaning of the same id.
    book.date_styles.push_back(it != custom.end() ? it->second : builtin_date_format(id));
  }
  return {};
}

// The most memory the shared strings may take, counting each string's own
// size: every cell that refers to one copies it, so a small table is what
// keeps a sheet's cells small too.
constexpr std::uint64_t kMaxSharedStringBytes = std::uint64_t{128} << 20;

// Shared strings: each <si> is one string, the text of its <t> elements
// outside phonetic runs (<rPh>).
class StringsHandler : public detail::XmlHandler {
 public:
  explicit StringsHandler(std::vector<std::string>& out) : out_(out) {}
  bool too_large() const { return bytes_ > kMaxSharedStringBytes; }
  void start(std::string_view name, const char**) override {
    // Past the bound nothing more is stored; read_strings notices after the current pump and gives
    // up.
    if (too_large()) return;
    if (name == "si") {
      out_.emplace_back();
      // Counting the object itself bounds a table of empty strings too: where std::string takes 32
      // bytes, 4194304 of them fill the 128 MiB and one more exceeds it.
      bytes_ += sizeof(std::string);
      in_si_ = true;
    } else if (name == "rPh") {
      ++phonetic_;
    } else if (name == "t" && in_si_ && phonetic_ == 0) {
      in_t_ = true;
    }
  }
  void end(std::string_view name) override {
    if (name == "si") in_si_ = false;
    else if (name == "rPh") --phonetic_;
    else if (name == "t") in_t_ = false;
  }
  void text(std::string_view data) override {
    if (!in_t_ || too_large()) return;
    // in_t_ is set inside an <si>, which has already added its entry, so back() exists. The bound
    // is tested before appending, so it can be overshot by one piece of text.
    out_.back().append(data);
    bytes_ += data.size();
  }

 private:
  std::vector<std::string>& out_;
  std::uint64_t bytes_ = 0;
  bool in_si_ = false, in_t_ = false;
  int phonetic_ = 0;
};

Expected<void> read_strings(Book& book, const std::string& part) {
  // A workbook without shared strings is valid; a cell that refers to one then fails when its
  // sheet is read.
  if (!book.archive.has(part)) return {};
  auto stream = book.archive.stream(part);
  if (!stream) return tl::unexpected(stream.error());
  StringsHandler handler(book.strings);
  detail::XmlPull pull(std::move(*stream), handler);
  for (;;) {
    auto more = pull.pump();
    if (!more) return tl::unexpected(more.error());
    // Tested before the end of input, so a table that crosses the bound in the last pump is still
    // refused.
    if (handler.too_large())
      return fail(fmt::format("the workbook's shared strings take more than {} MiB", kMaxSharedStringBytes >> 20));
    if (!*more) return {};
  }
}

}  // namespace

Expected<Workbook> Workbook::open(const std::filesystem::path& path) {
  auto archive = detail::Archive::open(path);
  if (!archive) return tl::unexpected(archive.error());
  auto book = std::make_shared<Book>();
  book->archive = std::move(*archive);
  return load(std::move(book));
}

Expected<Workbook> Workbook::from_bytes(std::string bytes) {
  auto archive = detail::Archive::open_memory(std::move(bytes));
  if (!archive) return tl::unexpected(archive.error());
  auto book = std::make_shared<Book>();
  book->archive = std::move(*archive);
  return load(std::move(book));
}

// The order matters: the root relationships name the workbook part, and that part's relationships
// name the rest. The default paths serve when a relationship is missing.
Expected<Workbook> Workbook::load(std::shared_ptr<Book> book) {
  auto root_rels = relationships(book->archive, "");
  if (!root_rels) return tl::unexpected(root_rels.error());
  std::string workbook_part = of_type(*root_rels, "/officeDocument", "xl/workbook.xml");

  auto doc = parse_part(book->archive, workbook_part, true);
  if (!doc) return tl::unexpected(doc.error());
  // A handle into `doc`, which therefore has to live until the sheet list has been read.
  pugi::xml_node wb = child(**doc, "workbook");
  if (!wb) return fail("not a workbook: " + workbook_part + " holds no workbook");
  book->date1904 = truthy(attr(child(wb, "workbookPr"), "date1904"));

  auto rels = relationships(book->archive, workbook_part);
  if (!rels) return tl::unexpected(rels.error());
  for (pugi::xml_node s : child(wb, "sheets").children()) {
    if (local(s.name()) != "sheet") continue;
    auto rel = rels->find(attr(s, "id"));
    // names and parts grow together, so one index serves both. A sheet whose id is unknown gets an
    // empty part, which keeps the others readable and later positions unchanged.
    book->names.emplace_back(attr(s, "name"));
    book->parts.push_back(rel == rels->end() ? std::string() : rel->second.second);
  }
  if (auto r = read_styles(*book, of_type(*rels, "/styles", "xl/styles.xml")); !r)
    return tl::unexpected(r.error());
  if (auto r = read_strings(*book, of_type(*rels, "/sharedStrings", "xl/sharedStrings.xml")); !r)
    return tl::unexpected(r.error());
  return Workbook(std::move(book));
}

// The reference points into the shared Book and stays valid while a Workbook or reader holds it.
const std::vector<std::string>& Workbook::sheet_names() const { return book_->names; }
bool Workbook::date1904() const { return book_->date1904; }

}  // namespace xlsx
