/*
 * Reads one sheet of an .xlsx or .xls workbook into raw rows of optional text. read_sheet asks
 * load for the cells; load picks a reader by the file's extension and brings both formats into one
 * Sheet. The rows are then sorted, the used column span is measured, the first row becomes the
 * column names and later rows become values through cell_text. Date cells go through serial_text,
 * which needs the workbook's date1904 flag. Failures travel up as error results, and read_sheet
 * adds the row number to those from below the header.
 */
#include "qel-core/lookups/sheet.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <date/date.h>
#include <fmt/format.h>

#include "qel-core/lookups/numbers.h"
#include "qel-core/lookups/text.h"
#include "xls/workbook.h"
#include "xlsx/workbook.h"

namespace qel_core::lookups {

namespace {

// The most a sheet's cells may take in memory, text included. Cells that
// refer to a shared string copy it, so a workbook of a few kilobytes could
// otherwise ask for gigabytes.
constexpr std::uint64_t kMaxSheetBytes = std::uint64_t{256} << 20;

// A sheet's cells in one form whatever the file format.
struct Sheet {
  bool date1904 = false;
  std::vector<xlsx::Row> rows;
};

// `column` counts from 0, while `row` is printed as it stands. Letters have no zero digit, so one
// is taken off before each division: column 27 starts at n = 28, which gives 'B', then n = 1 gives
// 'A', and with row 2 the name is AB2.
std::string cell_name(std::uint32_t column, std::uint32_t row) {
  std::string out;
  for (std::uint32_t n = column + 1; n > 0; n = (n - 1) / 26)
    out.insert(out.begin(), static_cast<char>('A' + (n - 1) % 26));
  return out + std::to_string(row);
}

result::Result<std::size_t> choose(const std::vector<std::string>& names,
                                   const std::optional<std::string>& wanted) {
  if (wanted) {
    // The match is exact, case included, and the first of equal names wins.
    auto it = std::find(names.begin(), names.end(), *wanted);
    if (it == names.end())
      return result::fail("no sheet `{}` (sheets: {})", *wanted, fmt::join(names, ", "));
    return static_cast<std::size_t>(it - names.begin());
  }
  if (names.empty()) return result::fail("the workbook has no sheets");
  return std::size_t{0};
}

result::Result<Sheet> load_xlsx(const std::filesystem::path& path,
                                const std::optional<std::string>& wanted) {
  auto book = xlsx::Workbook::open(path);
  if (!book) return result::fail(book.error().message);
  auto index = choose(book->sheet_names(), wanted);
  if (!index) return tl::unexpected(index.error());
  auto reader = book->sheet(*index);
  if (!reader) return result::fail(reader.error().message);
  Sheet sheet;
  sheet.date1904 = book->date1904();
  xlsx::Row row;
  std::uint64_t kept = 0;
  for (;;) {
    auto more = reader->next(row);
    if (!more) return result::fail(more.error().message);
    if (!*more) return sheet;
    for (const xlsx::Cell& cell : row.cells) kept += sizeof(xlsx::Cell) + cell.text.size();
    // Checked before the row is kept, so at most one row is held beyond the limit. Each cell
    // counts its struct as well as its text, so a sheet of many tiny cells reaches the limit too.
    if (kept > kMaxSheetBytes)
      return result::fail("the sheet `{}` holds more than {} MiB of cells", book->sheet_names()[*index],
                          kMaxSheetBytes >> 20);
    sheet.rows.push_back(std::move(row));
  }
}

result::Result<Sheet> load_xls(const std::filesystem::path& path,
                               const std::optional<std::string>& wanted) {
  auto book = xls::Workbook::open(path);
  if (!book) return result::fail(book.error().message);
  auto index = choose(book->sheet_names(), wanted);
  if (!index) return tl::unexpected(index.error());
  // Nothing is counted here: the rows arrive in one piece, so a refusal for size has to come from
  // the reader through this error.
  auto rows = book->rows(*index);
  if (!rows) return result::fail(rows.error().message);
  Sheet sheet;
  sheet.date1904 = book->date1904();
  sheet.rows = std::move(*rows);
  return sheet;
}

// The extension as written: upper case is not a format the readers know.
std::string extension(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  return ext;
}

result::Result<Sheet> load(const std::filesystem::path& path,
                           const std::optional<std::string>& wanted) {
  std::string ext = extension(path);
  if (ext == "xlsx") return load_xlsx(path, wanted);
  if (ext == "xls") return load_xls(path, wanted);
  // An extension the readers don't know: whichever format opens it.
  auto as_xlsx = load_xlsx(path, wanted);
  if (as_xlsx) return as_xlsx;
  auto as_xls = load_xls(path, wanted);
  if (as_xls) return as_xls;
  // Both formats failed, so the more telling error is returned. If the file is an .xlsx workbook
  // but lacks the wanted sheet, that message must win over the .xls reader's complaint. The choice
  // rests on the wording of the reader's message.
  if (as_xlsx.error().message.starts_with("not a workbook")) return as_xls;
  return as_xlsx;
}

// One cell's text; none for no value; the error names a cell that holds an
// error value or a date serial that is no date.
result::Result<std::optional<std::string>> cell_text(const xlsx::Cell& cell, std::uint32_t row,
                                                     bool date1904) {
  switch (cell.type) {
    case xlsx::CellType::Text:
      if (cell.text.empty()) return std::optional<std::string>();
      return std::optional<std::string>(cell.text);
    case xlsx::CellType::Boolean:
      return std::optional<std::string>(cell.number != 0 ? "true" : "false");
    case xlsx::CellType::Error:
      return result::fail("cell error {}", cell.text);
    case xlsx::CellType::Number:
      break;
  }
  double v = cell.number;
  if (cell.date) {
    auto text = serial_text(v, date1904);
    if (!text)
      return result::fail("cell {} holds the date serial {}, which names no date",
                          cell_name(cell.column, row), plain_decimal(v));
    return std::optional<std::string>(std::move(*text));
  }
  // Whole numbers print without a decimal part, so 3.0 gives "3". The 1e15 bound keeps the cast
  // well inside int64; larger values such as 1e20 go to plain_decimal.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15)
    return std::optional<std::string>(std::to_string(static_cast<std::int64_t>(v)));
  return std::optional<std::string>(plain_decimal(v));
}

}  // namespace

std::optional<std::string> serial_text(double serial, bool date1904) {
  // The range check comes before the multiplication: NaN and infinity can't be rounded to an
  // integer, and 3e6 days is about 2.6e14 ms, which fits in int64.
  if (!std::isfinite(serial) || serial < 0 || serial > 3e6) return std::nullopt;
  // Rounding to milliseconds before splitting lets a time just short of midnight carry into the
  // next day. 45351.5 splits into 45351 days and 43,200,000 ms, which is 12:00:00.
  auto ms = static_cast<std::int64_t>(std::llround(serial * 86'400'000.0));
  std::int64_t days = ms / 86'400'000, rest = ms % 86'400'000;
  // The 1900 system counts a day that never was, so the epoch moves back by one after it: serial
  // 59 is 1899-12-31 plus 59 days, 1900-02-28, and serial 61 is 1899-12-30 plus 61 days,
  // 1900-03-01.
  date::sys_days epoch;
  if (date1904) {
    epoch = date::sys_days(date::year(1904) / 1 / 1);
  } else if (days < 60) {
    epoch = date::sys_days(date::year(1899) / 12 / 31);
  } else if (days == 60) {
    return std::nullopt;  // 1900-02-29, which the format counts but the calendar doesn't have
  } else {
    epoch = date::sys_days(date::year(1899) / 12 / 30);
  }
  date::year_month_day ymd(epoch + date::days(days));
  if (int(ymd.year()) > 9999) return std::nullopt;
  std::string text = fmt::format("{:04}-{:02}-{:02}", int(ymd.year()), unsigned(ymd.month()),
                                 unsigned(ymd.day()));
  if (rest == 0) return text;
  std::int64_t seconds = rest / 1000;
  return text + fmt::format(" {:02}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

result::Result<RawRows> read_sheet(const std::filesystem::path& path,
                                   const std::optional<std::string>& wanted) {
  auto sheet = load(path, wanted);
  if (!sheet) return tl::unexpected(sheet.error());
  auto& rows = sheet->rows;
  RawRows out;
  out.label = "row";
  if (rows.empty()) return out;
  // The first row after sorting is the header, so order matters here. Rows with equal numbers keep
  // the order they were read in.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const xlsx::Row& a, const xlsx::Row& b) { return a.number < b.number; });
  std::uint32_t first_column = std::numeric_limits<std::uint32_t>::max(), last_column = 0;
  for (const auto& r : rows) {
    // front() and back() need every row to hold at least one cell, and they give the row's
    // extremes only if its cells are in column order.
    first_column = std::min(first_column, r.cells.front().column);
    last_column = std::max(last_column, r.cells.back().column);
  }

  // The values of one row under columns [first_column, first_column + width).
  auto values = [&](const xlsx::Row& r, std::size_t width,
                    std::vector<std::optional<std::string>>& out_values) -> result::Result<void> {
    out_values.assign(width, std::nullopt);
    for (const auto& c : r.cells) {
      // The first test also keeps the unsigned subtraction from wrapping round.
      if (c.column < first_column || c.column - first_column >= width) continue;
      auto text = cell_text(c, r.number, sheet->date1904);
      if (!text) return tl::unexpected(text.error());
      out_values[c.column - first_column] = std::move(*text);
    }
    return {};
  };

  std::vector<std::optional<std::string>> header;
  if (auto ok = values(rows.front(), last_column - first_column + 1, header); !ok)
    return tl::unexpected(ok.error());
  // A blank header cell becomes an empty name. Only trailing empty names are dropped, so a gap
  // between named columns keeps its place and the values stay aligned.
  for (const auto& name : header) out.columns.emplace_back(name ? trim(*name) : std::string_view());
  while (!out.columns.empty() && out.columns.back().empty()) out.columns.pop_back();

  for (std::size_t i = 1; i < rows.size(); ++i) {
    RawRow row;
    row.number = rows[i].number;
    // The width is now the number of columns left after trimming, so cells further right are never
    // converted and an error value there doesn't fail the read.
    if (auto ok = values(rows[i], out.columns.size(), row.values); !ok)
      return result::fail("row {}: {}", rows[i].number, ok.error().message);
    if (std::all_of(row.values.begin(), row.values.end(), [](const auto& v) { return !v; }))
      continue;
    out.rows.push_back(std::move(row));
  }
  return out;
}

}  // namespace qel_core::lookups
