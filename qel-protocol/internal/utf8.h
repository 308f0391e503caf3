#pragma once
// UTF-8 walking shared by the text helpers. Invalid bytes never stop a walk:
// each one reads as U+FFFD and the walk moves on by one byte.

#include <cstddef>
#include <string_view>

namespace qel_protocol::detail {

/// Decodes the character at `pos` and advances `pos` past it.
char32_t next_char(std::string_view text, std::size_t& pos);

/// The Unicode White_Space property.
bool is_white_space(char32_t c);

/// `text` without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace qel_protocol::detail
