#pragma once
// UTF-8 checks for text that arrives from the server as bytes.
//
//   utf8::valid("caf\xc3\xa9");            // true
//   utf8::append_lossy("a\xff", out);       // out += "a\uFFFD"

#include <string>
#include <string_view>

namespace source_postgres::utf8 {

/// Well-formed UTF-8: no stray continuation bytes, overlong forms,
/// surrogates or values above U+10FFFF.
bool valid(std::string_view text);

/// Appends `text` to `out` with each invalid sequence replaced by U+FFFD.
void append_lossy(std::string_view text, std::string& out);

}  // namespace source_postgres::utf8
