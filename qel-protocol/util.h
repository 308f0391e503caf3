#pragma once
// Small pure helpers that several programs need to behave identically:
// spreadsheet cell references, scaled decimals, URL path escaping, file
// names as text, one-line summaries of free text and what an interrupted
// program says.
//
//   parse_cell(" $B$3 ")            // {2, 1}: row and column from 0
//   scaled_decimal("-0.07", 2)      // -7
//   percent_encode("a b/c", true)   // "a%20b/c"
//   file_name("out/q1\xff.csv")     // "q1\uFFFD.csv"
//   read_file("out/q1.csv")         // its bytes, or why they can't be read
//   summarize("select *\n from t", 60)  // "select * from t"
//   interrupted_by(SIGTERM)         // "interrupted by SIGTERM"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "result/result.h"

namespace qel_protocol::util {

/// (row, column), both counted from 0, of a cell reference such as "A1" or
/// "$XFD$1048576"; none when the text is no reference inside the sheet limits.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_cell(std::string_view text);

/// The decimal text times 10^scale, which must come out whole and fit a
/// signed 128-bit integer; otherwise "`{text}` isn't a decimal that fits scale {scale}".
result::Result<__int128> scaled_decimal(std::string_view text, std::int8_t scale);

/// Every UTF-8 byte outside A-Z a-z 0-9 - . _ ~ (and "/" when `keep_slash`)
/// written as %XX with upper-case digits.
std::string percent_encode(std::string_view text, bool keep_slash);

/// The last component of a path (after its last "/") as UTF-8 text, each
/// invalid sequence shown as U+FFFD; empty when the path ends in "/". What
/// destinations call a delivered file.
std::string file_name(std::string_view path);

/// The whole content of a local file (a delivered one, say); otherwise
/// "can't read {path}: {reason}".
result::Result<std::string> read_file(const std::string& path);

/// The words of `text` joined by single spaces, cut after `limit` characters
/// (Unicode scalar values) with "…" appended when longer.
std::string summarize(std::string_view text, std::size_t limit);

/// "interrupted by SIGINT" for SIGINT, otherwise "interrupted by SIGTERM":
/// how the main program and plugins alike say why they stopped.
std::string interrupted_by(int signal);

}  // namespace qel_protocol::util
