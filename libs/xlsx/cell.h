#pragma once
// The values a workbook reader hands out: typed cells in rows, and the
// reader's error.

#include <cstdint>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace xlsx {

struct Error {
  std::string message;
};

template <class T>
using Expected = tl::expected<T, Error>;

enum class CellType { Number, Text, Boolean, Error };

/// One cell that holds a value; empty cells are never handed out.
struct Cell {
  std::uint32_t column = 0;  // 0-based: A is 0
  CellType type = CellType::Number;
  double number = 0;   // Number; Boolean as 0 or 1
  bool date = false;   // a Number shown with a date or time format
  std::string text;    // Text (ISO date texts included); Error: its name, such as "#DIV/0!"
};

struct Row {
  std::uint32_t number = 0;  // 1-based, as the spreadsheet shows it
  std::vector<Cell> cells;   // ascending columns, at least one
};

}  // namespace xlsx
