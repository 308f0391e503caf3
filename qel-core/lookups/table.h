#pragma once
// A loaded lookup table and the two forms in which it reaches a database:
// SQL text (a VALUES subquery written into the query) or one record batch
// (which the source plugin loads into a temporary table).
//
//   Table t = *read(root, lookup);
//   std::string sql = t.inline_sql();   // (select * from (values ...) as t(code, label))
//   auto batch = t.to_batch();          // Int64, Utf8, ... columns

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "columnar/batch.h"
#include "qel-core/dates/calendar.h"
#include "qel-core/lookups/lookup.h"
#include "result/result.h"

namespace qel_core::lookups {

struct Null {
  friend bool operator==(Null, Null) { return true; }
};

/// One value: Null, Text, Integer, Float (always finite), Boolean or Date.
using Cell = std::variant<Null, std::string, std::int64_t, double, bool, dates::Day>;

struct Table {
  std::vector<std::string> columns;
  std::vector<ColType> types;            // one per column
  std::vector<std::vector<Cell>> rows;   // one cell per column

  /// A parenthesised SELECT over a VALUES list, usable as a subquery; with no
  /// rows, one NULL row filtered out so the columns are still named.
  std::string inline_sql() const;
  /// One batch, a nullable field per column; fails for a table without
  /// columns or with more text in one column than a Utf8 array holds.
  result::Result<columnar::RecordBatch> to_batch() const;

  friend bool operator==(const Table&, const Table&) = default;
};

/// The SQL literal of one cell; texts with `'` or `\` are spelled with
/// chr() so the literal reads the same whatever the server's escaping.
std::string literal(const Cell& cell);

/// How SQL names a lookup column: the name as it stands, or, for a word that
/// PostgreSQL reserves (`order`, `user`, ...), that word in lower case and
/// double quotes. Record batches name their fields the lower-case way too,
/// so a table reads the same whether inlined or loaded.
std::string column_sql(std::string_view name);

}  // namespace qel_core::lookups
