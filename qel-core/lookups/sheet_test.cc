/*
 * Tests the sheet reader against workbooks that a Python script writes into a temporary directory
 * once per suite. One test flattens each workbook into JSON cells and compares them with the
 * script's dump from reference readers; the others call read_sheet through the fixture's helpers
 * and check values, error messages, the size limit and damaged files. Tests on the fixture need
 * that directory, and SetUp checks for it before each one. The date serial tests stand apart and
 * need no files.
 */
#include "qel-core/lookups/sheet.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testsupport/missing_peer.h"
#include "xls/workbook.h"
#include "xlsx/workbook.h"

namespace qel_core::lookups {
namespace {

namespace fs = std::filesystem;
using Values = std::vector<std::optional<std::string>>;
const std::string kScript = QEL_SOURCE_DIR "/qel-core/lookups/tests/workbooks.py";

// Returns what the command prints to standard output. The exit status is dropped, so a failed
// script shows up only as output that the JSON parser rejects.
std::string run(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(command.c_str(), "r"), pclose);
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p.get())) out.append(buf, n);
  return out;
}

// Workbooks written by openpyxl and xlwt, once for the whole suite.
class Sheets : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string tmpl = (fs::temp_directory_path() / "qel-sheets-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, which is why it gets the string's own writable buffer.
    dir_ = mkdtemp(tmpl.data());
    // A non-zero status means the workbooks could not be made. The empty path is the signal that
    // SetUp and TearDownTestSuite look for.
    if (std::system(("/usr/bin/python3 " + kScript + " make " + dir_.string()).c_str()) != 0)
      dir_.clear();
  }
  static void TearDownTestSuite() {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  void SetUp() override {
    if (dir_.empty()) QEL_PEER_MISSING("python3-openpyxl or python3-xlwt is missing");
  }
  // For reads that should succeed. A failure is recorded with its message and an empty result is
  // returned, so a test that indexes into the rows must assert their number first.
  static RawRows rows(const std::string& file, std::optional<std::string> sheet) {
    auto r = read_sheet(dir_ / file, sheet);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : RawRows{};
  }
  // Gives a fixed text on success, so a test that expects a failure can compare strings without
  // unwrapping the result.
  static std::string error(const fs::path& file, std::optional<std::string> sheet = {}) {
    auto r = read_sheet(file, sheet);
    return r ? "(no error)" : r.error().message;
  }
  static inline fs::path dir_;
};

// Our cells in the reference dump's form: [sheet, row, column, kind, value].
nlohmann::json our_cells_xlsx(const fs::path& path) {
  auto book = xlsx::Workbook::open(path);
  EXPECT_TRUE(book);
  nlohmann::json cells = nlohmann::json::array();
  for (std::size_t s = 0; s < book->sheet_names().size(); ++s) {
    auto reader = book->sheet(s);
    EXPECT_TRUE(reader);
    xlsx::Row row;
    // The loop ends on a read error as well as at the end of the sheet. An error is not reported
    // here; the cells it cuts off show up as a difference in count from the reference dump.
    while (auto more = reader->next(row)) {
      if (!*more) break;
      for (const auto& c : row.cells) {
        nlohmann::json v;
        std::string kind;
        switch (c.type) {
          case xlsx::CellType::Number:
            kind = c.date ? "date" : "number";
            if (c.date) {
              // A serial that names no day has no text of ours to compare.
              auto text = serial_text(c.number, book->date1904());
              // This continues the loop over cells, not the switch, so the cell is left out
              // altogether and the caller must drop its counterpart from the reference list.
              if (!text) continue;
              std::string t = *text;
              // Ten characters is a date alone. Both forms end up in the ISO shape: "2024-02-29"
              // becomes "2024-02-29T00:00:00", and a text that already has a time only gets its
              // space replaced by the T.
              if (t.size() == 10) t += " 00:00:00";
              t[10] = 'T';
              v = t;
            } else {
              v = c.number;
            }
            break;
          case xlsx::CellType::Text: kind = "text", v = c.text; break;
          case xlsx::CellType::Boolean: kind = "boolean", v = c.number != 0; break;
          case xlsx::CellType::Error: kind = "error", v = c.text; break;
        }
        cells.push_back({s, row.number, c.column, kind, v});
      }
    }
  }
  return {{"sheets", book->sheet_names()}, {"cells", cells}};
}

// Unlike the .xlsx version, dates stay as bare serial numbers and booleans become 0 or 1. The
// date1904 flag is added to the result so that it can be compared too.
nlohmann::json our_cells_xls(const fs::path& path) {
  auto book = xls::Workbook::open(path);
  EXPECT_TRUE(book) << book.error().message;
  nlohmann::json cells = nlohmann::json::array();
  for (std::size_t s = 0; s < book->sheet_names().size(); ++s) {
    auto rows = book->rows(s);
    EXPECT_TRUE(rows) << rows.error().message;
    for (const auto& row : *rows)
      for (const auto& c : row.cells) {
        // Starts as a number or date; the tests below overwrite kind and value for the other
        // types.
        nlohmann::json v = c.number;
        std::string kind = c.date ? "date" : "number";
        if (c.type == xls::CellType::Text) kind = "text", v = c.text;
        if (c.type == xls::CellType::Boolean) kind = "boolean", v = c.number != 0 ? 1 : 0;
        if (c.type == xls::CellType::Error) kind = "error", v = c.text;
        cells.push_back({s, row.number, c.column, kind, v});
      }
  }
  return {{"sheets", book->sheet_names()}, {"cells", cells}, {"date1904", book->date1904()}};
}

TEST_F(Sheets, CellsMatchTheReferenceReaders) {
  for (const char* f : {"basic.xlsx", "basic.xls", "d1904.xls"}) {
    fs::path path = dir_ / f;
    auto peer = nlohmann::json::parse(run("/usr/bin/python3 " + kScript + " dump " + path.string()));
    auto ours = std::string(f).ends_with(".xlsx") ? our_cells_xlsx(path) : our_cells_xls(path);
    // The reference reader sorts cells by row then column; so do we, per sheet.
    EXPECT_EQ(ours["sheets"], peer["sheets"]) << f;
    if (std::string(f) == "basic.xlsx") {  // BadDate's A2: the reference reader goes before day 1
      // The cell to drop must be the very last one in the dump, so BadDate has to stay the last
      // sheet of the workbook, with nothing after its A2.
      auto& cells = peer["cells"];
      cells.erase(cells.end() - 1);
    }
    // Asserted rather than expected, since the loop below indexes both lists with one counter.
    ASSERT_EQ(ours["cells"].size(), peer["cells"].size()) << f;
    for (std::size_t i = 0; i < ours["cells"].size(); ++i) {
      const auto& a = ours["cells"][i];
      const auto& b = peer["cells"][i];
      // Item 4 is the value and item 3 the kind. Numbers are compared as doubles with a small
      // tolerance, since a JSON integer and a JSON float may stand for the same cell value.
      if (a[4].is_number() && b[4].is_number())
        EXPECT_DOUBLE_EQ(a[4].get<double>(), b[4].get<double>()) << f << " " << a.dump();
      else
        EXPECT_EQ(a, b) << f;
      EXPECT_EQ(a[3], b[3]) << f << " " << a.dump();
    }
    if (peer.contains("date1904")) {
      EXPECT_EQ(ours["date1904"], peer["date1904"]) << f;
    }
  }
}

TEST_F(Sheets, UsedRangeHeaderAndValues) {
  for (const char* f : {"basic.xlsx", "basic.xls"}) {
    // No sheet is named, so this also checks that the first one is taken.
    RawRows r = rows(f, std::nullopt);
    EXPECT_EQ(r.label, "row");
    EXPECT_EQ(r.columns, (std::vector<std::string>{"code", "label", "amount", "when", "flag"}));
    ASSERT_GE(r.rows.size(), 3u) << f;
    EXPECT_EQ(r.rows[0].number, 2u);
    EXPECT_EQ(r.rows[0].values[0], "1");
    EXPECT_EQ(r.rows[0].values[2], "3");
    EXPECT_EQ(r.rows[0].values[3], "2024-02-29");
    EXPECT_EQ(r.rows[0].values[4], "true");
    EXPECT_EQ(r.rows[1].values[2], "2.5");
    EXPECT_EQ(r.rows[1].values[3], "2024-03-01 10:30:15");
    EXPECT_EQ(r.rows[1].values[4], "false");
    EXPECT_EQ(r.rows[2].number, 5u);  // the empty row 4 is skipped
  }
  RawRows x = rows("basic.xlsx", "Data");
  // 1e20 lies above the bound for printing through int64, so this covers plain_decimal, and the
  // empty cells must come back as no value rather than as empty text.
  EXPECT_EQ(x.rows[2].values, (Values{"3", std::nullopt, "100000000000000000000", "1999-12-31",
                                      std::nullopt}));
  EXPECT_EQ(x.rows[3].values[2], "0.1");
  RawRows old = rows("basic.xls", "Data");
  EXPECT_EQ(old.rows[1].values[1], "Ünïcødé €");
  EXPECT_EQ(old.rows[2].values, (Values{"123456789", "-7.25", "0.01", std::nullopt, std::nullopt}));
  // In the 1904 system this day is serial 43889, against 45351 in the 1900 system, so the date
  // comes out wrong if the workbook's flag is lost on the way.
  EXPECT_EQ(rows("d1904.xls", "Data").rows[0].values[3], "2024-02-29");
}

TEST_F(Sheets, OffsetRangesAndEmptySheets) {
  RawRows r = rows("basic.xlsx", "Offset");
  EXPECT_EQ(r.columns, (std::vector<std::string>{"id", "name"}));
  ASSERT_EQ(r.rows.size(), 2u);  // row 5 has data only right of the named columns
  EXPECT_EQ(r.rows[0].number, 4u);
  EXPECT_EQ(r.rows[0].values, (Values{"7", std::nullopt}));
  EXPECT_EQ(r.rows[1].values, (Values{std::nullopt, "six"}));
  // A sheet without used rows is a success with no columns, not an error.
  RawRows empty = rows("basic.xlsx", "Empty");
  EXPECT_TRUE(empty.columns.empty());
  EXPECT_TRUE(empty.rows.empty());
  EXPECT_EQ(rows("basic.xls", "Long").rows.size(), 399u);
}

TEST_F(Sheets, Errors) {
  // Sheet names are matched with case, so `data` does not find `Data`.
  EXPECT_EQ(error(dir_ / "basic.xlsx", "data"),
            "no sheet `data` (sheets: Data, Other, Errors, HeadError, Offset, Empty, BadDate)");
  EXPECT_EQ(error(dir_ / "basic.xlsx", "Errors"), "row 2: cell error #DIV/0!");
  EXPECT_EQ(error(dir_ / "basic.xls", "Errors"), "row 2: cell error #DIV/0!");
  // An error in the header row carries no "row N" prefix, unlike the two above.
  EXPECT_EQ(error(dir_ / "basic.xlsx", "HeadError"), "cell error #N/A");
  // A date that names no day is an error naming the cell, never a silent gap.
  EXPECT_EQ(error(dir_ / "basic.xlsx", "BadDate"),
            "row 2: cell A2 holds the date serial -5, which names no date");
}

// A few kilobytes whose cells all copy one long shared string would take
// hundreds of megabytes: the read fails instead (the loader reports it as
// "invalid-lookup" against the file).
TEST_F(Sheets, CellsThatCopyALongSharedStringAreBounded) {
  // Less than 1 MiB on disk shows that the limit acts on the cells in memory, not on the file
  // size.
  EXPECT_LT(fs::file_size(dir_ / "amplified.xlsx"), 1u << 20);
  EXPECT_LT(fs::file_size(dir_ / "amplified.xls"), 1u << 20);
  EXPECT_EQ(error(dir_ / "amplified.xlsx"), "the sheet `Data` holds more than 256 MiB of cells");
  EXPECT_EQ(error(dir_ / "amplified.xls"), "the sheet `Data` holds more than 256 MiB of cells");
}

TEST_F(Sheets, BrokenFilesGiveErrorsNotCrashes) {
  for (const char* f : {"basic.xlsx", "basic.xls"}) {
    std::ifstream in(dir_ / f, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // A zip's directory sits at its end; a legacy file may end in unused sectors.
    std::size_t last = std::string(f).ends_with("x") ? bytes.size() - 1 : bytes.size() / 3;
    for (std::size_t cut : {std::size_t{0}, std::size_t{100}, bytes.size() / 2, last}) {
      // The original name goes last so that the extension survives and load picks the same reader
      // as for the whole file.
      fs::path broken = dir_ / ("cut_" + std::to_string(cut) + "_" + f);
      // The temporary stream is closed at the end of the statement, so the bytes are on disk
      // before error() opens the file.
      std::ofstream(broken, std::ios::binary) << bytes.substr(0, cut);
      EXPECT_NE(error(broken), "(no error)") << f << " cut at " << cut;
    }
    std::string garbled = bytes;
    // XOR with a non-zero value changes every byte it touches. The first 600 bytes are left alone,
    // so the damage starts further into the file.
    for (std::size_t i = 600; i < garbled.size(); i += 97) garbled[i] = static_cast<char>(garbled[i] ^ 0x5A);
    fs::path path = dir_ / (std::string("garbled_") + f);
    std::ofstream(path, std::ios::binary) << garbled;
    (void)read_sheet(path, std::nullopt);  // any outcome but a crash
  }
  // Upper case is not a known extension, so load tries .xlsx first, fails on these .xls contents
  // and falls back to the other reader.
  fs::copy_file(dir_ / "basic.xls", dir_ / "upper.XLSX");
  EXPECT_EQ(rows("upper.XLSX", std::nullopt).columns.size(), 5u);
}

TEST(SerialText, DateSystems) {
  EXPECT_EQ(serial_text(1, false), "1900-01-01");
  EXPECT_EQ(serial_text(59, false), "1900-02-28");
  EXPECT_EQ(serial_text(60, false), std::nullopt);  // the format's 1900-02-29
  EXPECT_EQ(serial_text(61, false), "1900-03-01");
  EXPECT_EQ(serial_text(45351.5, false), "2024-02-29 12:00:00");
  EXPECT_EQ(serial_text(0, true), "1904-01-01");
  EXPECT_EQ(serial_text(-1, false), std::nullopt);
  // 3e6 passes the first range check and is turned down later, because it falls in a year after
  // 9999.
  EXPECT_EQ(serial_text(3e6, false), std::nullopt);
}

}  // namespace
}  // namespace qel_core::lookups
