/*
 * Rewrites the cell references inside formula text, either for inserted rows (`shift_rows`) or to
 * move a formula by an offset (`translate`). Both hand a callback to `rewrite`, which scans the
 * text once from left to right, copies string literals, bracketed parts and names as they are, and
 * asks the callback about each reference it recognises. The reading helpers try one piece at a
 * given position and return it with the position after it, or nothing, so a failed attempt
 * consumes no text. There is no full parse: operators and function calls are merely copied.
 */
#include "xlsx/formula.h"

#include <functional>

namespace xlsx::formula {

namespace {

// The limits of an xlsx sheet, whose last column is XFD. Text beyond them, such as `XFE1`, is
// treated as a name and not as a reference.
constexpr std::uint32_t kMaxRow = 1048576;
constexpr std::uint32_t kMaxColumn = 16384;

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Bytes from 0x80 up count as name characters, so that names in UTF-8 stay in one piece.
bool is_name_char(char c) {
  return is_letter(c) || is_digit(c) || c == '_' || c == '.' || c == '\\' || static_cast<unsigned char>(c) >= 0x80;
}

// One end of a reference. Zero can mark a missing column or row because both count from 1.
struct Part {
  bool column_absolute = false;
  std::uint32_t column = 0;  // 0: none (a row range)
  bool row_absolute = false;
  std::uint32_t row = 0;     // 0: none (a column range)
};

struct Ref {
  Part first;
  std::optional<Part> second;
};

// Counts in base 26 without a zero digit, hence the `column - 1`. For 28, 27 % 26 gives `B`, then
// 27 / 26 leaves 1, which gives `A`: together `AB`.
std::string column_letters(std::uint32_t column) {
  std::string name;
  for (; column > 0; column = (column - 1) / 26) name.insert(name.begin(), static_cast<char>('A' + (column - 1) % 26));
  return name;
}

// Reads "$?LETTERS" at `at`; none when absent or too wide.
std::optional<std::pair<Part, std::size_t>> read_column(std::string_view text, std::size_t at) {
  Part p;
  std::size_t i = at;
  if (i < text.size() && text[i] == '$') p.column_absolute = true, ++i;
  const std::size_t start = i;
  // Takes up to four letters so that a fourth one is noticed and refused below, rather than
  // `DATA1` starting with a column DAT. Clearing bit 0x20 turns lower case into upper case.
  while (i < text.size() && is_letter(text[i]) && i - start < 4) {
    p.column = p.column * 26 + static_cast<std::uint32_t>((text[i] & ~0x20) - 'A' + 1);
    ++i;
  }
  if (i == start || i - start > 3 || p.column > kMaxColumn) return std::nullopt;
  return std::pair{p, i};
}

std::optional<std::pair<Part, std::size_t>> read_row(std::string_view text, std::size_t at, Part p) {
  std::size_t i = at;
  if (i < text.size() && text[i] == '$') p.row_absolute = true, ++i;
  const std::size_t start = i;
  std::uint64_t row = 0;
  while (i < text.size() && is_digit(text[i]) && i - start < 8) row = row * 10 + (text[i++] - '0');
  if (i == start || row == 0 || row > kMaxRow) return std::nullopt;
  p.row = static_cast<std::uint32_t>(row);
  return std::pair{p, i};
}

std::optional<std::pair<Part, std::size_t>> read_cell(std::string_view text, std::size_t at) {
  auto column = read_column(text, at);
  if (!column) return std::nullopt;
  return read_row(text, column->second, column->first);
}

// A reference ends where a name can't go on; "LOG10(" is a function.
bool ends_here(std::string_view text, std::size_t at) {
  return at >= text.size() || !(is_name_char(text[at]) || text[at] == '(' || text[at] == '!' || text[at] == '$');
}

// The reference starting at `at`: a cell, a cell range, a row range or a
// column range, and where it ends.
std::optional<std::pair<Ref, std::size_t>> read_ref(std::string_view text, std::size_t at) {
  if (auto cell = read_cell(text, at)) {
    Ref ref{cell->first, std::nullopt};
    std::size_t end = cell->second;
    if (end < text.size() && text[end] == ':') {
      if (auto second = read_cell(text, end + 1); second && ends_here(text, second->second)) {
        ref.second = second->first;
        return std::pair{ref, second->second};
      }
    }
    // Also reached when no cell follows the colon, as in `A1:INDEX(B1:B9,2)`: `A1` is then a
    // reference of its own and the scan goes on at the colon.
    if (ends_here(text, end)) return std::pair{ref, end};
    return std::nullopt;
  }
  // Row range "5:7", "$5:$7".
  if (auto first = read_row(text, at, Part{}); first && first->second < text.size() && text[first->second] == ':') {
    if (auto second = read_row(text, first->second + 1, Part{}); second && ends_here(text, second->second)) {
      return std::pair{Ref{first->first, second->first}, second->second};
    }
  }
  // Column range "B:B".
  if (auto first = read_column(text, at); first && first->second < text.size() && text[first->second] == ':') {
    if (auto second = read_column(text, first->second + 1); second && ends_here(text, second->second)) {
      return std::pair{Ref{first->first, second->first}, second->second};
    }
  }
  return std::nullopt;
}

// Column letters come out in upper case however they were typed.
void write_part(const Part& p, std::string& out) {
  if (p.column) {
    if (p.column_absolute) out += '$';
    out += column_letters(p.column);
  }
  if (p.row) {
    if (p.row_absolute) out += '$';
    out += std::to_string(p.row);
  }
}

// The sheet qualifier starting at `at` ("'Raw Data'!" or "Data!"), and where
// the reference after it starts.
std::optional<std::pair<std::string_view, std::size_t>> read_qualifier(std::string_view text, std::size_t at) {
  std::size_t i = at;
  if (i < text.size() && text[i] == '\'') {
    ++i;
    while (i < text.size()) {
      if (text[i] == '\'') {
        if (i + 1 < text.size() && text[i + 1] == '\'') {
          i += 2;
          continue;
        }
        break;
      }
      ++i;
    }
    if (i >= text.size() || i + 1 >= text.size() || text[i + 1] != '!') return std::nullopt;
    // The quotes stay in the returned qualifier, so `rewrite` can copy it unchanged and
    // `unquote_sheet` can tell it from a bare name.
    return std::pair{text.substr(at, i + 1 - at), i + 2};
  }
  if (i < text.size() && (is_letter(text[i]) || text[i] == '_' || static_cast<unsigned char>(text[i]) >= 0x80)) {
    while (i < text.size() && is_name_char(text[i])) ++i;
    // A range of two qualified cells ("Data!A1:Data!B2") is rare; "A1:B2" after one qualifier is the rule.
    if (i < text.size() && text[i] == '!') return std::pair{text.substr(at, i - at), i + 1};
  }
  return std::nullopt;
}

using Rewrite = std::function<std::optional<std::string>(std::optional<std::string_view> qualifier, Ref ref)>;

// `change` gets a reference with its qualifier, if any, and returns new text for the reference
// alone; returning nothing leaves it as typed. The qualifier and its `!` are copied from the
// source in both cases.
std::string rewrite(std::string_view text, const Rewrite& change) {
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {  // a string literal, "" inside
      std::size_t j = i + 1;
      while (j < text.size()) {
        if (text[j] == '"') {
          if (j + 1 < text.size() && text[j + 1] == '"') {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      // For a literal that is never closed, `j` is the text size; `substr` cuts the count short
      // and the loop ends.
      out.append(text.substr(i, j + 1 - i));
      i = j + 1;
      continue;
    }
    if (c == '[') {  // structured or external references, possibly nested
      int depth = 0;
      std::size_t j = i;
      for (; j < text.size(); ++j) {
        if (text[j] == '[') ++depth;
        if (text[j] == ']' && --depth == 0) break;
      }
      out.append(text.substr(i, j + 1 - i));
      i = j + 1;
      continue;
    }
    // A reference is looked for only where a token can begin. Elsewhere the character continues
    // something already begun.
    const bool token_start = i == 0 || !(is_name_char(text[i - 1]) || text[i - 1] == '$' || text[i - 1] == '\'' ||
                                         text[i - 1] == ']' || text[i - 1] == '!');
    if (token_start) {
      std::optional<std::string_view> qualifier;
      std::size_t body = i;
      if (auto q = read_qualifier(text, i)) {
        qualifier = q->first;
        body = q->second;
      }
      if (auto ref = read_ref(text, body)) {
        auto replaced = change(qualifier, ref->first);
        if (qualifier) out.append(*qualifier).push_back('!');
        if (replaced) {
          out += *replaced;
        } else {
          out.append(text.substr(body, ref->second - body));
        }
        i = ref->second;
        continue;
      }
      if (qualifier) {  // a qualified name that is no reference
        out.append(text.substr(i, body - i));
        // Going on right after the `!` makes `token_start` false there, so the name in
        // `Data!Total` is copied a character at a time.
        i = body;
        continue;
      }
      // A name: copy it whole, so that its tail isn't read as a reference.
      if (is_name_char(c)) {
        // Numbers pass here as well: copying `1E5` whole keeps `E5` from being read as a cell.
        std::size_t j = i;
        while (j < text.size() && is_name_char(text[j])) ++j;
        out.append(text.substr(i, j - i));
        i = j;
        continue;
      }
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

// Case is ignored for ASCII letters only; other bytes have to be equal.
bool same_sheet(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x -= 32;
    if (y >= 'a' && y <= 'z') y -= 32;
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// A quoted name loses its outer quotes, and each doubled quote becomes one: `'It''s'` gives
// `It's`. A bare name comes back as it is.
std::string unquote_sheet(std::string_view qualifier) {
  if (qualifier.size() < 2 || qualifier.front() != '\'') return std::string(qualifier);
  std::string out;
  for (std::size_t i = 1; i + 1 < qualifier.size(); ++i) {
    out.push_back(qualifier[i]);
    if (qualifier[i] == '\'' && qualifier[i + 1] == '\'') ++i;
  }
  return out;
}

// An unqualified reference belongs to `formula_sheet`; without one, only references qualified with
// the target sheet can move. `$` makes no difference, because the cells themselves move. With `at`
// 3 and `count` 3, `B2:B3` becomes `B2:B6`: only an end at or below row 3 moves.
std::string shift_rows(std::string_view text, std::optional<std::string_view> formula_sheet, std::string_view target,
                       std::uint32_t at, std::uint32_t count) {
  return rewrite(text, [&](std::optional<std::string_view> qualifier, Ref ref) -> std::optional<std::string> {
    const bool ours = qualifier ? same_sheet(unquote_sheet(*qualifier), target)
                                : formula_sheet && same_sheet(*formula_sheet, target);
    if (!ours) return std::nullopt;
    bool changed = false;
    bool beyond = false;
    for (Part* p : {&ref.first, ref.second ? &*ref.second : nullptr}) {
      if (!p || p->row == 0 || p->row < at) continue;
      // Added in 64 bits, so that a large `count` can't wrap round and slip under the limit.
      if (static_cast<std::uint64_t>(p->row) + count > kMaxRow) beyond = true;
      p->row += count;
      changed = true;
    }
    if (!changed) return std::nullopt;
    if (beyond) return "#REF!";
    std::string out;
    write_part(ref.first, out);
    if (ref.second) out += ':', write_part(*ref.second, out);
    return out;
  });
}

// Moves the relative parts by the offset, as when a formula is copied to another cell; parts with
// `$` stay. One row down and one column right, `B$2+C3` becomes `C$2+D4`. The qualifier is
// ignored, so references to other sheets move too.
std::string translate(std::string_view text, std::int64_t rows, std::int64_t columns) {
  return rewrite(text, [&](std::optional<std::string_view>, Ref ref) -> std::optional<std::string> {
    for (Part* p : {&ref.first, ref.second ? &*ref.second : nullptr}) {
      if (!p) continue;
      if (p->row && !p->row_absolute) p->row = static_cast<std::uint32_t>(static_cast<std::int64_t>(p->row) + rows);
      if (p->column && !p->column_absolute) {
        p->column = static_cast<std::uint32_t>(static_cast<std::int64_t>(p->column) + columns);
      }
    }
    std::string out;
    write_part(ref.first, out);
    if (ref.second) out += ':', write_part(*ref.second, out);
    return out;
  });
}

}  // namespace xlsx::formula
