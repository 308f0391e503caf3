#pragma once
// Unicode white space for the text helpers; characters are read with
// `utf8::next_char` (libs/utf8), so invalid bytes never stop a walk.

#include <cstddef>
#include <string_view>

namespace qel_protocol::detail {

/// The Unicode White_Space property.
bool is_white_space(char32_t c);

/// `text` without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace qel_protocol::detail
