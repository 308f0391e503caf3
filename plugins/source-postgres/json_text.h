#pragma once
// JSON and JSONB values re-written in compact form for a text column.
//
// The value is read and written back token by token, so nothing about it
// changes but its spacing and the spelling of its strings: numbers keep their
// digits exactly as written (1.10 stays 1.10, 12345678901234567890 stays
// whole), and object members keep their order, repeated keys of `json`
// included. Strings are written with only the escapes JSON needs (quote,
// backslash, control characters); other characters appear as UTF-8.
//
//   std::string out;
//   json_text::compact(R"({ "a" : [1, 2.50] })", out);  // {"a":[1,2.50]}

#include <string>
#include <string_view>

#include "result/result.h"

namespace source_postgres::json_text {

/// Appends the compact form of the JSON text `in` to `out`. Fails when `in`
/// isn't one well-formed JSON value; `out` then holds a partial text.
[[nodiscard]] result::Result<void> compact(std::string_view in, std::string& out);

}  // namespace source_postgres::json_text
