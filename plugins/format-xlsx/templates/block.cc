/*
 * Writes a whole result set into a template sheet and then stretches the formula ranges that total
 * it. fill_block checks columns and fit, inserts missing rows, writes header and data, and last
 * passes formula texts to extend_formula. Blocks on one template row share a TemplateRow: its
 * columns must list them all before the first is filled, while its inserted count grows from block
 * to block.
 */
#include "plugins/format-xlsx/templates/block.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include <fmt/format.h>

#include "xlsx/formula.h"

namespace qel_format_xlsx::templates {

namespace {

// The ranges widened: two cells with an optional sheet qualifier. `\w` reads
// Unicode letters (UTF and UCP), so that "Données!B6:B6" is one qualifier.
constexpr std::string_view RANGE =
    R"((?:(?P<sheet>'(?:[^']|'')+'|[A-Za-z_][\w.]*)!)?(?P<c1>\$?[A-Z]{1,3})(?P<a1>\$?)(?P<r1>\d+):(?P<c2>\$?[A-Z]{1,3})(?P<a2>\$?)(?P<r2>\d+))";

// Compiled on the first call and reused afterwards. JIT only speeds up matching; without it
// pcre2_match uses its interpreter.
const pcre2_code* range_pattern() {
  static const std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)> code = [] {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(RANGE.data()), RANGE.size(),
                                         PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
    if (compiled) pcre2_jit_compile(compiled, PCRE2_JIT_COMPLETE);
    return std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)>(compiled, &pcre2_code_free);
  }();
  return code.get();
}

// Gives 0 when the digits don't fit 32 bits. An end row of 0 lies above every template row, so
// extend_formula leaves that range alone.
std::uint32_t row_number(std::string_view digits) {
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return error == std::errc() && end == digits.data() + digits.size() ? value : 0;
}

// "$AB" → 28.
std::uint32_t column_number(std::string_view letters) {
  // Base 26 with A as 1: AB is 1 * 26 + 2 = 28. The pattern allows three letters at most, so the
  // value stays within 18278.
  std::uint32_t column = 0;
  for (char c : letters) {
    if (c != '$') column = column * 26 + static_cast<std::uint32_t>(c - 'A' + 1);
  }
  return column;
}

// Both spans include their ends: 2 to 4 overlaps 4 to 6, but not 5 to 6.
bool overlap(std::pair<std::uint32_t, std::uint32_t> a, std::uint32_t first, std::uint32_t last) {
  return a.first <= last && first <= a.second;
}

}  // namespace

std::optional<std::string> extend_formula(const std::string& text, const std::string& formula_sheet,
                                          const std::string& sheet, const Extent& extent) {
  const pcre2_code* code = range_pattern();
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
      pcre2_match_data_create_from_pattern(code, nullptr), &pcre2_match_data_free);
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  std::string out;
  // The search goes on at from, while copied marks how much of text has reached out. A range left
  // as it was is carried over with the next widened one or with the tail.
  PCRE2_SIZE from = 0;
  PCRE2_SIZE copied = 0;
  bool changed = false;
  auto group = [&](const char* name) -> std::optional<std::string_view> {
    PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.get());
    const int number = pcre2_substring_number_from_name(code, reinterpret_cast<PCRE2_SPTR>(name));
    if (number < 0 || ovector[2 * number] == PCRE2_UNSET) return std::nullopt;
    return std::string_view(text).substr(ovector[2 * number], ovector[2 * number + 1] - ovector[2 * number]);
  };
  while (from <= text.size() &&
         pcre2_match(code, subject, text.size(), from, 0, match.get(), nullptr) > 0) {
    PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.get());
    const PCRE2_SIZE start = ovector[0];
    const PCRE2_SIZE end = ovector[1];
    const auto qualifier = group("sheet");
    const bool ours = qualifier ? xlsx::formula::unquote_sheet(*qualifier) == sheet : formula_sheet == sheet;
    const std::uint32_t r1 = row_number(*group("r1"));
    const std::uint32_t r2 = row_number(*group("r2"));
    // The last test keeps a range from shrinking. With template row 5, E5:E5 over no block's
    // columns becomes E5:E7 after a first block of 3 rows; a second block of 10 rows then has
    // reach 7 and takes it on to E5:E14.
    bool widen = ours && r1 <= extent.first && r2 >= extent.first && r2 <= extent.reach && r2 < extent.last;
    if (widen) {
      // A range over another block's columns grows with that block only.
      const std::uint32_t c1 = column_number(*group("c1"));
      const std::uint32_t c2 = column_number(*group("c2"));
      const auto low = std::min(c1, c2);
      const auto high = std::max(c1, c2);
      bool beside = false;
      // The list holds this block too, so beside means that the range touches some block on the
      // row, not just a neighbour.
      for (const auto& columns : extent.row->columns) beside |= overlap(columns, low, high);
      widen = overlap(extent.columns, low, high) || !beside;
    }
    if (widen) {
      out.append(text, copied, start - copied);
      // The pattern takes the ! outside the sheet group, so it is put back here. The other groups
      // keep their $ signs: $B$5:$B$5 becomes $B$5:$B$14.
      if (qualifier) out.append(*qualifier).push_back('!');
      out.append(*group("c1")).append(*group("a1")).append(std::to_string(r1)).push_back(':');
      out.append(*group("c2")).append(*group("a2")).append(std::to_string(extent.last));
      copied = end;
      changed = true;
    }
    from = end > start ? end : end + 1;
  }
  if (!changed) return std::nullopt;
  out.append(text, copied, std::string::npos);
  return out;
}

result::Result<void> fill_block(xlsx::Editor& book, const Binding& binding, std::uint32_t row0,
                                std::uint32_t column0, const Collected& set, TemplateRow& shared) {
  // 1. The columns, by name.
  std::vector<int> selected;
  if (!binding.columns) {
    for (std::size_t i = 0; i < set.columns.size(); ++i) selected.push_back(static_cast<int>(i));
  } else {
    for (const auto& name : *binding.columns) {
      auto at = std::find(set.columns.begin(), set.columns.end(), name);
      if (at == set.columns.end()) {
        std::string names;
        for (const auto& n : set.columns) names += (names.empty() ? "" : ", ") + n;
        return result::fail("template block on `{}`: `{}` has no column `{}` (it has: {})", binding.sheet, set.query,
                            name, names);
      }
      selected.push_back(static_cast<int>(at - set.columns.begin()));
    }
  }
  // 2. The fit, before the sheet is looked up.
  const std::uint32_t h = binding.header ? 1 : 0;
  const auto n = static_cast<std::uint32_t>(set.rows);
  // With row0 at 3 and a header, data starts at row 5 and 10 rows end at 14. The sums are made in
  // 64 bits so that they can't wrap before the limit is tested.
  const std::uint64_t first = static_cast<std::uint64_t>(row0) + h + 1;  // F
  const std::uint64_t last = first + n - 1;                              // L
  // Without rows last is first - 1, which is no data row, so the limit is not applied.
  if (n != 0 && last > 1048576) {
    return result::fail("template block on `{}` at {}: {} rows don't fit on the sheet (template blocks never split)",
                        binding.sheet, binding.anchor.value_or("A1"), n);
  }
  if (column0 + selected.size() > 16384) {
    return result::fail("Row or column exceeds Excel's allowed limits (1,048,576 x 16,384).");
  }
  // 3. The sheet.
  auto index = find_sheet(book, binding.sheet);
  if (!index) return tl::unexpected(index.error());
  auto sheet = book.sheet(*index);
  if (!sheet) return result::fail("{}", sheet.error().message);
  xlsx::SheetEdit& edit = **sheet;
  const auto F = static_cast<std::uint32_t>(first);
  const auto L = static_cast<std::uint32_t>(last);
  // 4. Room for the rows, styled like the template row.
  const std::uint32_t reach = F + shared.inserted;
  // reach is taken before this insertion, because it must show where earlier blocks ended the
  // ranges. Testing n > 1 first keeps n - 1 from wrapping. With F at 5, 10 rows and 2 already
  // inserted, 7 more go in at row 8 and end at 14.
  if (n > 1 && n - 1 > shared.inserted) {
    const std::uint32_t more = n - 1 - shared.inserted;
    if (auto done = edit.insert_rows(F + 1 + shared.inserted, more); !done) {
      return result::fail("{}", done.error().message);
    }
    edit.copy_row_styles(F, F + 1 + shared.inserted, L);
    shared.inserted += more;
  }
  // 5. The header, in the template's header styles.
  if (h) {
    for (std::size_t k = 0; k < selected.size(); ++k) {
      const auto& name = set.columns[selected[k]];
      if (auto typed = set_typed_text(edit, column0 + 1 + static_cast<std::uint32_t>(k), row0 + 1, name, name);
          !typed) {
        return typed;
      }
    }
  }
  // 6. No rows: the template row's cells of the block are emptied.
  if (n == 0) {
    // Returning here leaves the formula ranges and shared.inserted as they were.
    for (std::size_t k = 0; k < selected.size(); ++k) edit.clear(column0 + 1 + static_cast<std::uint32_t>(k), F);
    return {};
  }
  // 7. The data.
  std::uint64_t row = 0;
  // row counts through the whole set and gives the sheet row, while r starts again at 0 in each
  // batch. columns follows the order of selected, so k means the same column in both.
  for (const auto& batch : set.batches) {
    std::vector<cells::ColumnCells> columns;
    for (int c : selected) columns.emplace_back(batch, c, book.date1904());
    for (int64_t r = 0; r < batch.num_rows(); ++r, ++row) {
      for (std::size_t k = 0; k < selected.size(); ++k) {
        if (auto written = write_cell(book, edit, column0 + 1 + static_cast<std::uint32_t>(k),
                                      F + static_cast<std::uint32_t>(row), columns[k], r, row);
            !written) {
          return written;
        }
      }
    }
  }
  // 8. Totals over the template row, tables and names ending on it now
  // cover the block's rows.
  if (n > 1) {
    // A single row needs no widening, since L then equals F.
    const Extent extent{F, reach, L, {column0 + 1, column0 + static_cast<std::uint32_t>(selected.size())}, &shared};
    auto widened = book.rewrite_formulas([&](const std::string& formula_sheet, const std::string& text) {
      return extend_formula(text, formula_sheet, binding.sheet, extent);
    });
    if (!widened) return result::fail("{}", widened.error().message);
  }
  return {};
}

}  // namespace qel_format_xlsx::templates
