/*
 * Renders a typed lookup table in two ways: as a SQL subquery built from VALUES, and as a columnar
 * record batch. inline_sql writes the cells with literal and the names with column_sql, while
 * to_batch makes one array per column, chosen by the column's type. Both work from the same
 * columns and rows, and each row must hold one cell per column in the same order. to_batch also
 * reads `types` by column position.
 */
#include "qel-core/lookups/table.h"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "columnar/builder.h"
#include "qel-core/dates/strftime.h"
#include "qel-core/lookups/numbers.h"

namespace qel_core::lookups {

namespace {

// PostgreSQL's reserved keywords and those it allows only as type or function
// names: neither may name a column of `as t(...)` unquoted.
constexpr std::array<std::string_view, 101> kReserved = {
    "all", "analyse", "analyze", "and", "any", "array", "as", "asc", "asymmetric",
    "authorization", "binary", "both", "case", "cast", "check", "collate", "collation",
    "column", "concurrently", "constraint", "create", "cross", "current_catalog",
    "current_date", "current_role", "current_schema", "current_time", "current_timestamp",
    "current_user", "default", "deferrable", "desc", "distinct", "do", "else", "end",
    "except", "false", "fetch", "for", "foreign", "freeze", "from", "full", "grant", "group",
    "having", "ilike", "in", "initially", "inner", "intersect", "into", "is", "isnull",
    "join", "lateral", "leading", "left", "like", "limit", "localtime", "localtimestamp",
    "natural", "not", "notnull", "null", "offset", "on", "only", "or", "order", "outer",
    "overlaps", "placing", "primary", "references", "returning", "right", "select",
    "session_user", "similar", "some", "symmetric", "system_user", "table", "tablesample",
    "then", "to", "trailing", "true", "union", "unique", "user", "using", "variadic",
    "verbose", "when", "where", "window", "with"};

// Changes only A to Z, whatever the locale; bytes of non-ASCII characters pass through untouched.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Expects a name already in lower case. The binary search works only while kReserved stays sorted,
// and a new word also needs the array's size raised.
bool reserved(std::string_view lower) {
  return std::binary_search(kReserved.begin(), kReserved.end(), lower);
}

// Quotes and backslashes are written as chr() calls, so neither stands inside a quoted piece and
// the result doesn't depend on how escapes are read. The text it's becomes ('it' || chr(39) ||
// 's'), in parentheses so that it stays one operand.
std::string text_literal(const std::string& text) {
  if (text.find_first_of("'\\") == std::string::npos) return "'" + text + "'";
  std::string out = "(";
  std::size_t start = 0;
  auto piece = [&](std::string p) {
    // A size above 1 means that something already follows the opening parenthesis.
    if (out.size() > 1) out += " || ";
    out += p;
  };
  // Runs one step past the end so that the last plain piece is written out as well. For it's, i =
  // 2 writes 'it' and chr(39) and sets start to 3, then i = 4 writes 's'.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '\'' && text[i] != '\\') continue;
    if (i > start) piece(std::string(1, '\'').append(text, start, i - start).append(1, '\''));
    if (i < text.size()) piece(text[i] == '\'' ? "chr(39)" : "chr(92)");
    start = i + 1;
  }
  return out + ")";
}

// The type given here must agree with the builder that to_batch uses for the same ColType.
columnar::DataTypePtr arrow_type(ColType type) {
  switch (type) {
    case ColType::String: return columnar::utf8();
    case ColType::Integer: return columnar::int64();
    case ColType::Number: return columnar::float64();
    case ColType::Boolean: return columnar::boolean();
    case ColType::Date: return columnar::date32();
  }
  return columnar::utf8();
}

// One column's array; the cells of another kind than the type's are nulls.
template <class Builder, class T, class Convert>
columnar::ArrayPtr build(const std::vector<std::vector<Cell>>& rows, std::size_t column,
                         Convert convert) {
  Builder b;
  b.reserve(static_cast<int64_t>(rows.size()));
  for (const auto& row : rows) {
    // The match is on the exact type held: an int64 3 in a Number column becomes a null, not 3.0.
    // One entry is appended either way, so the arrays keep the length of the table.
    if (const T* v = std::get_if<T>(&row[column]))
      b.append(convert(*v));
    else
      b.append_null();
  }
  return b.finish();
}

}  // namespace

// PostgreSQL folds unquoted names to lower case, so a reserved one is lowered before quoting:
// Order becomes "order" and is still found in the same way. Other names are returned as given and
// must already be plain identifiers.
std::string column_sql(std::string_view name) {
  std::string lower = ascii_lower(name);
  if (reserved(lower)) return "\"" + lower + "\"";
  return std::string(name);
}

// std::visit needs a call for each type a Cell can hold, so a new cell type needs its own operator
// here.
std::string literal(const Cell& cell) {
  struct Visitor {
    std::string operator()(Null) const { return "NULL"; }
    std::string operator()(const std::string& s) const { return text_literal(s); }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return float_sql(d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(dates::Day d) const { return "date '" + dates::format_day(d) + "'"; }
  };
  return std::visit(Visitor{}, cell);
}

std::string Table::inline_sql() const {
  std::vector<std::string> names;
  for (const auto& c : columns) names.push_back(column_sql(c));
  std::string list = fmt::format("{}", fmt::join(names, ", "));
  // VALUES can't be empty, so a table without rows gets one row of NULLs that the false condition
  // filters out. The column names still reach the query.
  if (rows.empty()) {
    std::vector<std::string_view> nulls(columns.size(), "NULL");
    return fmt::format("(select * from (values ({})) as t({}) where 1 = 0)", fmt::join(nulls, ", "),
                       list);
  }
  std::string out = "(select * from (values\n  ";
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (r) out += ",\n  ";
    out += '(';
    for (std::size_t c = 0; c < rows[r].size(); ++c) {
      if (c) out += ", ";
      out += literal(rows[r][c]);
    }
    out += ')';
  }
  return out + fmt::format("\n) as t({}))", list);
}

result::Result<columnar::RecordBatch> Table::to_batch() const {
  // A table without columns is refused here, before any array is built.
  if (columns.empty()) return result::fail("a record batch needs at least one column");
  std::vector<columnar::FieldPtr> fields;
  std::vector<columnar::ArrayPtr> arrays;
  for (std::size_t c = 0; c < columns.size(); ++c) {
    // Field names are in lower case, which matches how PostgreSQL reads the unquoted names from
    // inline_sql.
    fields.push_back(columnar::field(ascii_lower(columns[c]), arrow_type(types[c])));
    switch (types[c]) {
      case ColType::String: {
        // The text is summed before any of it is copied, so an oversized column fails without
        // building its array. Nulls and cells of other types add nothing, and exactly 2147483647
        // bytes still passes.
        std::size_t bytes = 0;
        for (const auto& row : rows)
          if (const auto* s = std::get_if<std::string>(&row[c])) bytes += s->size();
        if (bytes > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
          return result::fail("column `{}` holds {} bytes of text, more than a record batch's "
                              "2147483647",
                              columns[c], bytes);
        // The view points into the cell in `rows`, so the text isn't copied into a temporary
        // string on its way to the builder.
        arrays.push_back(build<columnar::StringBuilder, std::string>(
            rows, c, [](const std::string& s) { return std::string_view(s); }));
        break;
      }
      case ColType::Integer:
        arrays.push_back(build<columnar::Int64Builder, std::int64_t>(
            rows, c, [](std::int64_t v) { return v; }));
        break;
      case ColType::Number:
        arrays.push_back(
            build<columnar::DoubleBuilder, double>(rows, c, [](double v) { return v; }));
        break;
      case ColType::Boolean:
        arrays.push_back(build<columnar::BooleanBuilder, bool>(rows, c, [](bool v) { return v; }));
        break;
      case ColType::Date:
        arrays.push_back(build<columnar::Date32Builder, dates::Day>(rows, c, [](dates::Day d) {
          return static_cast<int32_t>(d.time_since_epoch().count());
        }));
        break;
    }
  }
  // The row count is passed on its own and equals each array's length, since build appends one
  // entry per row.
  return columnar::RecordBatch::make(columnar::schema(std::move(fields)),
                                     static_cast<int64_t>(rows.size()), std::move(arrays));
}

}  // namespace qel_core::lookups
