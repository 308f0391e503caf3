/*
 * Tests reading of workbooks that are built as real zip files, with the whole path from archive to
 * cells exercised. parts() supplies a small valid workbook with one sheet left open for the test
 * to fill; write_zip() packs it into bytes, and all_rows() reads a sheet back until its end or
 * first error. For the size limits, write_bomb() swaps one part for a Filler, which generates its
 * text while libzip compresses it.
 */
#include "xlsx/workbook.h"

#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace xlsx {
namespace {

namespace fs = std::filesystem;

// A workbook written part by part, for the forms other writers use that
// openpyxl doesn't (prefixed elements, inline strings, cells without
// references, phonetic runs).
std::string write_zip(const std::map<std::string, std::string>& parts) {
  // Every test is a process of its own, run side by side with the others: the
  // process id keeps their files apart.
  static int written = 0;
  fs::path path = fs::temp_directory_path() /
                  ("xlsx-test-" + std::to_string(::getpid()) + "-" + std::to_string(written++) + ".xlsx");
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  for (const auto& [name, text] : parts) {
    // The final 0 leaves the buffer with the caller. libzip reads it at zip_close, so `parts` has
    // to stay unchanged until then.
    zip_source_t* src = zip_source_buffer(z, text.data(), text.size(), 0);
    zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE);
  }
  zip_close(z);
  std::string bytes;
  FILE* f = std::fopen(path.c_str(), "rb");
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) bytes.append(buf, n);
  std::fclose(f);
  fs::remove(path);
  return bytes;
}

// The target starts with a slash, so it must be resolved from the archive root.
const char* kRels =
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="/xl/workbook.xml"/></Relationships>)";

// The sheet passed in becomes b.xml, which is index 0: "Second" is listed first and its rId2 leads
// there. Index 1 is the empty a.xml. The strings and styles parts have names or paths that must be
// found through the relationships, and b.xml's path has dot segments to resolve. Shared string 1
// is "rich"; styles 1 and 3 are dates, style 2 isn't.
std::map<std::string, std::string> parts(std::string sheet) {
  return {
      {"_rels/.rels", kRels},
      {"xl/workbook.xml",
       R"(<x:workbook xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
       R"(<x:workbookPr date1904="1"/><x:sheets><x:sheet name="Second" sheetId="2" r:id="rId2"/>)"
       R"(<x:sheet name="First" sheetId="1" r:id="rId1"/></x:sheets></x:workbook>)"},
      {"xl/_rels/workbook.xml.rels",
       R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
       R"(<Relationship Id="rId1" Type="x/worksheet" Target="worksheets/a.xml"/>)"
       R"(<Relationship Id="rId2" Type="x/worksheet" Target="./worksheets/../worksheets/b.xml"/>)"
       R"(<Relationship Id="rId3" Type="x/sharedStrings" Target="strings.xml"/>)"
       R"(<Relationship Id="rId4" Type="x/styles" Target="styles.xml"/></Relationships>)"},
      {"xl/strings.xml",
       R"(<sst><si><t>plain</t></si><si><r><t>ri</t></r><r><t>ch</t></r><rPh><t>ignored</t></rPh></si></sst>)"},
      {"xl/styles.xml",
       R"(<styleSheet><numFmts><numFmt numFmtId="164" formatCode="&quot;day&quot; dd/mm/yy"/>)"
       R"(<numFmt numFmtId="165" formatCode="[Red]0.00"/></numFmts>)"
       R"(<cellXfs><xf numFmtId="0"/><xf numFmtId="164"/><xf numFmtId="165"/><xf numFmtId="14"/></cellXfs></styleSheet>)"},
      {"xl/worksheets/a.xml", "<worksheet><sheetData/></worksheet>"},
      {"xl/worksheets/b.xml", std::move(sheet)},
  };
}

// Returns the rows read before any error. An error passes unnoticed unless `error` is given, so
// tests that expect one must pass it.
std::vector<Row> all_rows(const std::string& bytes, std::size_t sheet, std::string* error = nullptr) {
  auto book = Workbook::from_bytes(bytes);
  EXPECT_TRUE(book) << book.error().message;
  auto reader = book->sheet(sheet);
  EXPECT_TRUE(reader);
  std::vector<Row> rows;
  Row row;
  for (;;) {
    auto more = reader->next(row);
    if (!more) {
      if (error) *error = more.error().message;
      break;
    }
    if (!*more) break;
    // A copy, because `row` is filled again by the next call.
    rows.push_back(row);
  }
  return rows;
}

TEST(Workbook, OrderPrefixesRelationsAndStyles) {
  // The first row starts at B2 and its other cells have no references, so they take columns 2 to
  // 6; the last, in column 6, has no value. The second row has no number and must become 3. Its
  // formula element <f> contributes no text, just the cached value.
  std::string bytes = write_zip(parts(
      R"(<x:worksheet xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><x:sheetData>)"
      R"(<x:row r="2"><x:c r="B2" t="s"><x:v>1</x:v></x:c><x:c t="inlineStr"><x:is><x:t>in</x:t><x:t>line</x:t></x:is></x:c>)"
      R"(<x:c s="1"><x:v>0</x:v></x:c><x:c s="2"><x:v>1.5</x:v></x:c><x:c s="3"><x:v>2</x:v></x:c><x:c s="1"/></x:row>)"
      R"(<x:row><x:c t="b"><x:v>1</x:v></x:c><x:c t="e"><x:v>#REF!</x:v></x:c><x:c t="str"><x:f>A1</x:f><x:v>cached</x:v></x:c></x:row>)"
      R"(<x:row r="9"/></x:sheetData></x:worksheet>)"));
  auto book = Workbook::from_bytes(bytes);
  ASSERT_TRUE(book) << book.error().message;
  EXPECT_EQ(book->sheet_names(), (std::vector<std::string>{"Second", "First"}));
  EXPECT_TRUE(book->date1904());
  auto rows = all_rows(bytes, 0);
  ASSERT_EQ(rows.size(), 2u);  // row 9 holds no value
  EXPECT_EQ(rows[0].number, 2u);
  const auto& c = rows[0].cells;
  ASSERT_EQ(c.size(), 5u);  // the styled cell without a value is left out
  EXPECT_EQ(c[0].column, 1u);
  // Joined from the runs "ri" and "ch", without the text in the phonetic run.
  EXPECT_EQ(c[0].text, "rich");
  EXPECT_EQ(c[1].column, 2u);
  EXPECT_EQ(c[1].text, "inline");
  EXPECT_TRUE(c[2].date);    // "day" dd/mm/yy: the quoted text doesn't hide the date parts
  EXPECT_FALSE(c[3].date);   // [Red]0.00
  EXPECT_TRUE(c[4].date);    // built-in 14
  EXPECT_EQ(rows[1].number, 3u);
  EXPECT_EQ(rows[1].cells[0].type, CellType::Boolean);
  EXPECT_EQ(rows[1].cells[1].text, "#REF!");
  EXPECT_EQ(rows[1].cells[2].text, "cached");
  // The second sheet has no rows, so reading ends at once without an error.
  EXPECT_TRUE(all_rows(bytes, 1).empty());
}

TEST(Workbook, BadPartsGiveErrors) {
  std::string error;
  // Neither the row nor the cell gives a position, so the message must work out A1 by counting.
  // The table has two strings, so index 7 is past its end.
  all_rows(write_zip(parts("<worksheet><sheetData><row><c t=\"s\"><v>7</v></c></row></sheetData></worksheet>")),
           0, &error);
  EXPECT_EQ(error, "cell A1 refers to a shared string that doesn't exist");
  // `error` keeps its old text if nothing fails, and each expected message differs from the one
  // before, so a missed error is still caught.
  all_rows(write_zip(parts("<worksheet><sheetData><row><c><v>1x</v></c></row></sheetData></worksheet>")), 0,
           &error);
  EXPECT_EQ(error, "cell A1 holds `1x`, which isn't a number");
  // The closing row tag arrives while the cell is still open.
  all_rows(write_zip(parts("<worksheet><sheetData><row><c><v>1</v></row>")), 0, &error);
  EXPECT_TRUE(error.starts_with("the workbook's XML is broken: mismatched tag")) << error;

  auto none = Workbook::from_bytes("not a zip at all");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message.starts_with("not a workbook: ")) << none.error().message;
  // The relationships are present but the part they name isn't, which tests the required case of
  // parse_part.
  auto no_workbook = Workbook::from_bytes(write_zip({{"_rels/.rels", kRels}}));
  ASSERT_FALSE(no_workbook);
  EXPECT_EQ(no_workbook.error().message, "not a workbook: the part xl/workbook.xml is missing");
}

// A part whose text is `prefix`, `size` copies of `filler`, then `suffix`,
// produced as libzip compresses it: a zip bomb without the test holding it.
struct Filler {
  // The three pieces form one continuous text, and pos is an offset into the whole. With a prefix
  // of 12 bytes and a size of 100, offsets 12 to 111 are filler and the suffix starts at 112.
  std::string prefix;
  std::uint64_t size = 0;
  char filler = ' ';
  std::string suffix;
  std::uint64_t pos = 0;
  zip_error_t error{};

  std::uint64_t total() const { return prefix.size() + size + suffix.size(); }

  // The source callback libzip drives: it opens, reads until a read gives 0, and closes. `state`
  // is the Filler given to zip_source_function.
  static zip_int64_t callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* f = static_cast<Filler*>(state);
    switch (cmd) {
      // Rewinds, so that opening the source again yields the same text from the start.
      case ZIP_SOURCE_OPEN: f->pos = 0; return 0;
      case ZIP_SOURCE_READ: {
        auto* out = static_cast<char*>(data);
        zip_uint64_t n = 0;
        // A single read may span several pieces; each turn copies from one piece, up to its end or
        // the end of the buffer. At the end of the text the loop doesn't run and the 0 returned
        // marks the end of the data.
        while (n < len && f->pos < f->total()) {
          const std::uint64_t p = f->pos;
          std::uint64_t take;
          if (p < f->prefix.size()) {
            take = std::min<std::uint64_t>(len - n, f->prefix.size() - p);
            std::memcpy(out + n, f->prefix.data() + p, take);
          } else if (p < f->prefix.size() + f->size) {
            take = std::min<std::uint64_t>(len - n, f->prefix.size() + f->size - p);
            std::memset(out + n, f->filler, take);
          } else {
            const std::uint64_t at = p - f->prefix.size() - f->size;
            take = std::min<std::uint64_t>(len - n, f->suffix.size() - at);
            std::memcpy(out + n, f->suffix.data() + at, take);
          }
          n += take;
          f->pos += take;
        }
        return static_cast<zip_int64_t>(n);
      }
      case ZIP_SOURCE_CLOSE: return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        // Just the size is reported, and the valid bit tells libzip that this field is filled in.
        st->size = f->total();
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR: return zip_error_to_data(&f->error, data, len);
      // Nothing to release: the Filler belongs to the test, not to libzip.
      case ZIP_SOURCE_FREE: return 0;
      case ZIP_SOURCE_SUPPORTS:
        // Lists the commands handled above; the -1 ends the variable argument list.
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
      default: return -1;
    }
  }
};

// The test workbook with part `name` replaced by `bomb`, written to a file.
fs::path write_bomb(const std::string& name, Filler& bomb) {
  // Four letters after "xl/" tell the files of one process apart: "work", "styl" and "stri" for
  // the parts used here.
  fs::path path = fs::temp_directory_path() / ("xlsx-bomb-" + std::to_string(::getpid()) + "-" + name.substr(3, 4) + ".xlsx");
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  auto all = parts("<worksheet><sheetData/></worksheet>");
  // Removed first, since adding a name that is already there fails without the overwrite flag.
  all.erase(name);
  for (const auto& [part, text] : all) zip_file_add(z, part.c_str(), zip_source_buffer(z, text.data(), text.size(), 0), 0);
  const zip_int64_t at = zip_file_add(z, name.c_str(), zip_source_function(z, &Filler::callback, &bomb), 0);
  // Has to come before zip_close, which is when the data is compressed.
  zip_set_file_compression(z, static_cast<zip_uint64_t>(at), ZIP_CM_DEFLATE, 1);  // fast; filler packs well anyway
  EXPECT_EQ(zip_close(z), 0);
  return path;
}

// A few hundred kilobytes that inflate to hundreds of megabytes fail with
// an error naming the part, before they are held in memory.
TEST(Workbook, PartsThatInflateTooFarFail) {
  // 300 MiB of spaces lies above the 256 MiB limit for a sheet, and spaces between elements add no
  // cells.
  Filler sheet{"<worksheet><sheetData>", std::uint64_t{300} << 20, ' ', "</sheetData></worksheet>"};
  const fs::path big_sheet = write_bomb("xl/worksheets/a.xml", sheet);
  // Shows that the file itself is under 2 MiB, so it is the inflated size that gets refused.
  EXPECT_LT(fs::file_size(big_sheet), 2u << 20);
  // Opening succeeds because sheets aren't inflated until they are read.
  auto book = Workbook::open(big_sheet);
  ASSERT_TRUE(book) << book.error().message;
  // Index 1 is "First", whose part is the a.xml that was replaced.
  auto reader = book->sheet(1);
  ASSERT_TRUE(reader);
  Row row;
  // Starts as true so that the loop makes its first call.
  Expected<bool> more = true;
  while (more && *more) more = reader->next(row);
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().message, "the workbook part xl/worksheets/a.xml inflates to more than 256 MiB");
  fs::remove(big_sheet);

  // Styles are read while opening, so here open() itself fails, at the smaller limit of 32 MiB.
  Filler styles{"<styleSheet>", std::uint64_t{40} << 20, ' ', "</styleSheet>"};
  const fs::path big_styles = write_bomb("xl/styles.xml", styles);
  auto no_styles = Workbook::open(big_styles);
  ASSERT_FALSE(no_styles);
  EXPECT_EQ(no_styles.error().message, "the workbook part xl/styles.xml inflates to more than 32 MiB");
  fs::remove(big_styles);

  // Shared strings are kept whole (cells copy them), so they have a bound of their own.
  Filler strings{"<sst><si><t>", std::uint64_t{130} << 20, 'x', "</t></si></sst>"};
  // 130 MiB is over the 128 MiB bound on strings but under the 256 MiB seen for a streamed sheet,
  // and the message expected is the one from read_strings.
  const fs::path big_strings = write_bomb("xl/strings.xml", strings);
  auto no_strings = Workbook::open(big_strings);
  ASSERT_FALSE(no_strings);
  EXPECT_EQ(no_strings.error().message, "the workbook's shared strings take more than 128 MiB");
  fs::remove(big_strings);
}

}  // namespace
}  // namespace xlsx
