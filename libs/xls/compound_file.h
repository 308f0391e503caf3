#pragma once
// The OLE compound-file container that holds a legacy workbook: a FAT file
// system in one file, with small streams kept in a mini stream.

#include <optional>
#include <string>
#include <string_view>

#include "xls/cell.h"

namespace xls {

/// The bytes of the stream named `name` (ASCII, compared ignoring case) in
/// the compound file `file`; none when there is no such stream.
Expected<std::optional<std::string>> read_stream(std::string_view file, std::string_view name);

}  // namespace xls
