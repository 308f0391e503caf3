#pragma once
// What every sheet of an open workbook shares.

#include <string>
#include <vector>

#include "xlsx/internal/archive.h"

namespace xlsx::detail {

struct Book {
  Archive archive;
  std::vector<std::string> names;   // sheet names, workbook order
  std::vector<std::string> parts;   // their part names in the archive
  std::vector<std::string> strings; // the shared strings
  std::vector<bool> date_styles;    // per cell style: a date or time format
  bool date1904 = false;
};

}  // namespace xlsx::detail
