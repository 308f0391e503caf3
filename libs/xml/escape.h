#pragma once
// Escaping text for XML, once for every writer of XML in the code base.
//
//   std::string cell = xml::ooxml_text("a\x01b");    // "a_x0001_b"
//   std::string out;
//   xml::escape(cell, out);                           // "&", "<", ">" as entities
//
// A spreadsheet text goes through `ooxml_text` first (what the cell means)
// and through `escape` second (how XML spells it); a writer that escapes by
// itself (pugixml) takes the output of `ooxml_text` only.

#include <string>
#include <string_view>

namespace xml {

/// Appends `text` with "&", "<" and ">" as entities; with `attribute` set,
/// also the double quote, so the result can stand inside "...". The input is
/// taken as valid UTF-8 and passed through byte for byte otherwise.
void escape(std::string_view text, std::string& out, bool attribute = false);

/// Whether `ooxml_text` would change `text`; most texts need nothing.
bool needs_ooxml_escape(std::string_view text);

/// The Office Open XML string form of `text` (ST_Xstring): control
/// characters other than tab and line feed, and U+FFFE and U+FFFF, which
/// XML 1.0 can't hold, become `_xHHHH_` (upper-case hex); a literal
/// `_xHHHH_` in the text gets its `_` written as `_x005F_`, so a reader
/// decodes it back to itself instead of to the character it names. The
/// carriage return is escaped too: XML readers turn a raw one into a line
/// feed.
std::string ooxml_text(std::string_view text);

}  // namespace xml
