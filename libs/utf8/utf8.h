#pragma once
// Well-formed UTF-8, and text made from bytes that may not be: each maximal
// subpart of an ill-formed sequence becomes one U+FFFD (the rule of the
// Unicode standard and of WHATWG's decoder). Overlong forms, surrogates and
// values above U+10FFFF are ill-formed.
//
//   utf8::valid("caf\xc3\xa9");              // true
//   utf8::lossy("a\xff\xe2\x82");            // "a\uFFFD\uFFFD": two subparts
//   std::size_t pos = 0;
//   char32_t c = utf8::next_char(text, pos); // U+FFFD for an ill-formed subpart
//
// Pure functions; safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace utf8 {

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

/// Whether `text` is well-formed UTF-8.
[[nodiscard]] bool valid(std::string_view text);

/// Appends `text` to `out`, each maximal ill-formed subpart replaced by U+FFFD.
void append_lossy(std::string_view text, std::string& out);

/// `text` with each maximal ill-formed subpart replaced by U+FFFD.
[[nodiscard]] std::string lossy(std::string_view text);

/// Decodes the character at `pos` (which must be inside `text`) and moves
/// `pos` past it; an ill-formed subpart reads as U+FFFD and is stepped over whole.
char32_t next_char(std::string_view text, std::size_t& pos);

/// The length of the well-formed character at `pos` (which must be inside
/// `text`); 0 when the bytes there are not one.
std::size_t char_length(std::string_view text, std::size_t pos);

/// Appends the UTF-8 form of `c`, a Unicode scalar value (no surrogate, at
/// most U+10FFFF).
void append_char(char32_t c, std::string& out);

/// `text` with the ASCII letters A-Z lowered and every other byte kept: for
/// names and digests that compare without regard to ASCII case, whatever the
/// locale.
[[nodiscard]] std::string ascii_lower(std::string_view text);

/// `text` without the ASCII white space (space, \t, \n, \v, \f, \r) at
/// either end: for answers, names and rules typed by hand.
[[nodiscard]] std::string_view trim_ascii_space(std::string_view text);

}  // namespace utf8
