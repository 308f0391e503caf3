/*
 * Appends one value to a record that the caller is building, filling exactly the column's width,
 * counted in characters rather than bytes. Text goes through line-break handling, a character
 * count, then cutting or padding; numbers go through parsing, optional rounding, the choice of
 * sign, a width check and padding. Header labels follow a simpler path that cannot fail. Width and
 * fit are settled before anything is appended, so a failed call leaves the record as it was.
 */
#include "plugins/format-fixed_width/cell.h"

#include <algorithm>

#include "plugins/format-fixed_width/decimal.h"
#include "plugins/format-fixed_width/utf8.h"

namespace qel_format_fixed_width {
namespace {

// Indexed by the value of the last digit, so the order of the characters matters: -12.34 with an
// implied point ends in 4, and index 4 of the negative row is `M`.
constexpr std::string_view kOverpunchPositive = "{ABCDEFGHI";
constexpr std::string_view kOverpunchNegative = "}JKLMNOPQR";

// True for an empty string as well, so a number such as ".0", whose integer part is empty, still
// counts as zero.
bool is_zero(std::string_view digits) { return digits.find_first_not_of('0') == std::string_view::npos; }



}  // namespace

void fill(std::string& record, const std::string& fill, uint64_t count) {
  // `count` is in characters, so a multi-byte fill must be appended whole each time; only a
  // one-byte fill can use the bulk append.
  if (fill.size() == 1) {
    record.append(count, fill[0]);
    return;
  }
  for (uint64_t i = 0; i < count; ++i) record.append(fill);
}

result::Result<void> text_cell(std::string_view text, const Column& column, const Layout& layout,
                               LineBreaks line_breaks, std::string& record, std::string& scratch) {
  bool line_break = false;
  uint64_t n = utf8::count(text, &line_break);
  if (line_break) {
    if (line_breaks == LineBreaks::Error) {
      return result::fail(
          "the value contains a line break, which would split the record (set `line_breaks: replace` to write a "
          "space instead)");
    }
    scratch.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      // The index skips the line feed while `c` still holds the carriage return, so a CRLF pair
      // becomes one space, not two.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      scratch.push_back(c == '\r' || c == '\n' ? ' ' : c);
    }
    // From here `text` views `scratch`, which must stay unchanged until the cell is appended. The
    // count is taken again because a CRLF pair has shrunk to one character.
    text = scratch;
    n = utf8::count(text);
  }
  if (n > column.width) {
    if (!column.truncate) {
      return result::fail("`{}` is {} characters, wider than its width of {} (set `truncate: true` to cut it)", text, n,
                          column.width);
    }
    // The cut falls on a character boundary, so a multi-byte character is never split.
    record.append(text.substr(0, utf8::prefix_bytes(text, column.width)));
    return {};
  }
  const uint64_t rest = column.width - n;
  if (!layout.right) {
    record.append(text);
    fill(record, layout.pad, rest);
  } else if (layout.pad == "0" && !text.empty() && text[0] == '-') {
    // A minus sign stays in front of zero fill: "-42" in 6 is "-00042".
    record.push_back('-');
    fill(record, layout.pad, rest);
    record.append(text.substr(1));
  } else {
    fill(record, layout.pad, rest);
    record.append(text);
  }
  return {};
}

result::Result<void> number_cell(std::string_view text, uint64_t width, const Layout& layout, std::string& record) {
  auto read = parse_decimal(text);
  if (!read) return result::fail("`{}` isn't a number", text);
  Decimal& d = *read;
  if (layout.kind == Kind::FixedDecimals) round_half_up(d, layout.decimals);
  // Decided after rounding, so a value that rounds to zero loses its minus: -0.4 with no decimals
  // is written as 0, and passes an unsigned column.
  const bool negative = d.negative && !(is_zero(d.integer) && is_zero(d.fraction));
  std::string& body = d.integer;
  // When the integer part is all zeros or empty the search gives npos, and the min turns that into
  // erasing everything.
  body.erase(0, std::min(body.find_first_not_of('0'), body.size()));
  if (!layout.point) {
    // Zeros at the front of the fraction stay, since they carry place value: 0.05 with two
    // decimals gives "05".
    body.append(d.fraction);
    if (body.empty()) body.push_back('0');
  } else {
    if (body.empty()) body.push_back('0');
    // With no fraction digits the point is left out too, so 2.5 rounded to no decimals is "3", not
    // "3.".
    if (!d.fraction.empty()) body.append(1, *layout.point).append(d.fraction);
  }
  std::string_view prefix;
  std::string_view suffix;
  switch (layout.sign) {
    case Sign::Leading: prefix = negative ? "-" : ""; break;
    case Sign::Always: prefix = negative ? "-" : "+"; break;
    case Sign::Trailing: suffix = negative ? "-" : "+"; break;
    case Sign::Overpunch: {
      // `body` is never empty here and always ends in a digit, because a point is only added
      // together with fraction digits. The sign replaces that digit and takes no extra place.
      char& last = body.back();
      last = (negative ? kOverpunchNegative : kOverpunchPositive)[static_cast<std::size_t>(last - '0')];
      break;
    }
    case Sign::None:
      if (negative) return result::fail("`{}` is negative, but the column is unsigned (give it a `sign`, or an S picture)", text);
      break;
  }
  const uint64_t needed = prefix.size() + body.size() + suffix.size();
  if (needed > width) {
    return result::fail("`{}` needs {} characters, wider than its width of {}; numbers are never cut", text, needed,
                        width);
  }
  const uint64_t rest = width - needed;
  if (!layout.right) {
    record.append(prefix).append(body).append(suffix);
    fill(record, layout.pad, rest);
  } else if (layout.pad == "0") {
    // Zero fill goes between the sign and the digits; with any other fill the sign stays next to
    // the digits.
    record.append(prefix);
    fill(record, layout.pad, rest);
    record.append(body).append(suffix);
  } else {
    fill(record, layout.pad, rest);
    record.append(prefix).append(body).append(suffix);
  }
  return {};
}

void header_cell(std::string_view label, uint64_t width, std::string& record) {
  const uint64_t n = utf8::count(label);
  if (n >= width) {
    record.append(label.substr(0, utf8::prefix_bytes(label, width)));
  } else {
    record.append(label);
    record.append(width - n, ' ');
  }
}

}  // namespace qel_format_fixed_width
