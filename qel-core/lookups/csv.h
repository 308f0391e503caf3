#pragma once
// The delimited-text reader of lookups: comma separated, double quotes
// around fields that hold commas, quotes or line breaks (a doubled quote
// inside stands for one), first record the header. Records end at LF, CRLF
// or CR; blank lines are skipped; nothing is trimmed but the header names.

#include <filesystem>
#include <string_view>

#include "qel-core/lookups/raw_rows.h"
#include "result/result.h"

namespace qel_core::lookups {

/// Reads the UTF-8 file at `path` (a leading byte-order mark skipped).
result::Result<RawRows> read_csv(const std::filesystem::path& path);

/// Parses text already read; rows are labelled by the line each starts on.
/// Fails on a record whose field count differs from the header's, an
/// unclosed quoted field, or text right after a closing quote.
result::Result<RawRows> parse_csv(std::string_view text);

}  // namespace qel_core::lookups
