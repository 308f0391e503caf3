#pragma once
// A legacy Excel workbook (BIFF8) opened for reading. The whole file is
// read at open; sheets are decoded on request.
//
//   auto book = xls::Workbook::open("rates.xls");
//   if (!book) return fail(book.error().message);
//   auto rows = book->rows(0);   // by position in sheet_names()

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "xls/cell.h"

namespace xls {

class Workbook {
 public:
  static Expected<Workbook> open(const std::filesystem::path& path);
  /// The same from the bytes of a file.
  static Expected<Workbook> from_bytes(std::string bytes);

  /// Worksheet names in workbook order (chart and macro sheets left out).
  const std::vector<std::string>& sheet_names() const { return names_; }
  bool date1904() const { return date1904_; }

  /// The rows of the sheet at `index` that hold a value, in file order.
  Expected<std::vector<Row>> rows(std::size_t index) const;

 private:
  Workbook() = default;
  Expected<void> read_globals();

  std::string stream_;  // the Workbook stream
  std::vector<std::string> names_;
  std::vector<std::uint32_t> offsets_;  // each sheet's BOF in the stream
  std::vector<std::string> strings_;    // the shared string table
  std::vector<bool> date_styles_;       // per XF record
  bool date1904_ = false;
};

}  // namespace xls
