#pragma once
// An Office Open XML workbook opened for reading.
//
//   auto book = xlsx::Workbook::open("rates.xlsx");
//   if (!book) return fail(book.error().message);
//   auto reader = book->sheet(0);          // by position in sheet_names()
//   xlsx::Row row;
//   while (auto more = reader->next(row)) {
//     if (!*more) break;
//     for (const xlsx::Cell& c : row.cells) ...
//   }
//   // a failed `next` leaves `more` holding the error

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "xlsx/cell.h"
#include "xlsx/sheet_reader.h"

namespace xlsx {

namespace detail {
struct Book;
}

class Workbook {
 public:
  /// Opens the archive and reads the workbook, its relationships, styles
  /// and shared strings; sheets are read later, one at a time.
  static Expected<Workbook> open(const std::filesystem::path& path);
  /// The same from the bytes of a file.
  static Expected<Workbook> from_bytes(std::string bytes);

  /// Sheet names in workbook order.
  const std::vector<std::string>& sheet_names() const;
  /// Dates count from 1904-01-01 rather than 1899-12-30.
  bool date1904() const;

  /// A reader of the sheet at `index` of `sheet_names()`; it keeps what it
  /// needs of the workbook alive.
  Expected<SheetReader> sheet(std::size_t index) const;

 private:
  explicit Workbook(std::shared_ptr<const detail::Book> book) : book_(std::move(book)) {}
  static Expected<Workbook> load(std::shared_ptr<detail::Book> book);
  std::shared_ptr<const detail::Book> book_;
};

}  // namespace xlsx
