#pragma once
// The values of a legacy workbook's cells, and the reader's error.

#include <cstdint>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace xls {

struct Error {
  std::string message;
};

template <class T>
using Expected = tl::expected<T, Error>;

enum class CellType { Number, Text, Boolean, Error };

/// One cell that holds a value; blank cells are never handed out.
struct Cell {
  std::uint32_t column = 0;  // 0-based
  CellType type = CellType::Number;
  double number = 0;   // Number; Boolean as 0 or 1
  bool date = false;   // a Number shown with a date or time format
  std::string text;    // Text; Error: its name, such as "#DIV/0!"
};

struct Row {
  std::uint32_t number = 0;  // 1-based
  std::vector<Cell> cells;   // ascending columns, at least one
};

}  // namespace xls
