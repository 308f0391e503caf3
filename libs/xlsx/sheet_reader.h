#pragma once
// One worksheet read row by row from the archive.

#include <memory>

#include "xlsx/cell.h"

namespace xlsx {

namespace detail {
struct Book;
class SheetState;
}  // namespace detail

class SheetReader {
 public:
  SheetReader(SheetReader&&) noexcept;
  SheetReader& operator=(SheetReader&&) noexcept;
  ~SheetReader();

  /// The next row that holds at least one value into `row`; false after the
  /// last. Cells without a value (only a style) are left out.
  Expected<bool> next(Row& row);

 private:
  friend class Workbook;
  explicit SheetReader(std::unique_ptr<detail::SheetState> state);
  std::unique_ptr<detail::SheetState> state_;
};

}  // namespace xlsx
