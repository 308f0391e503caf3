#pragma once
// Which Arrow column each PostgreSQL result column becomes.
//
// A result column is known by its type's OID and type modifier; types
// outside the built-in set also need their catalogue name and kind, which
// the session looks up (`needs_catalogue`). Columns whose values can't be
// read yet are refused with a text that tells the user to cast them.
//
//   Column c{"price", /*numeric*/ 1700, /*numeric(10, 2)*/ (10 << 16 | 2) + 4};
//   auto col = columns::classify(c);      // Col{Kind::Decimal, 10, 2}
//   columns::arrow_type(*col);            // Decimal128(10, 2)

#include <cstdint>
#include <string>

#include <libpq-fe.h>

#include "columnar/type.h"
#include "result/result.h"

namespace source_postgres::columns {

enum class Kind {
  Bool,
  Int2,
  Int4,
  Int8,
  Float4,
  Float8,
  Text,
  Date,
  Time,
  Timestamp,
  Timestamptz,
  Uuid,
  Json,
  Jsonb,  // like Json after the one-byte format version the server puts first
  Bytea,
  Decimal,
  NumericText,
  Enum,
};

/// The kind of one column; precision and scale for `Decimal` only.
struct Col {
  Kind kind = Kind::Text;
  std::uint8_t precision = 0;
  std::int8_t scale = 0;
  friend bool operator==(const Col&, const Col&) = default;
};

/// One result column as the server describes it.
struct Column {
  std::string name;
  Oid type = 0;
  std::int32_t typmod = -1;
  /// From the catalogue, filled only for types that `needs_catalogue`.
  std::string type_name;
  bool is_enum = false;
};

/// True for a type outside the built-in ones read here: its name and kind
/// must come from the catalogue before `classify`.
bool needs_catalogue(Oid type);

/// The column's kind, or "column `{}` has type `{}`, which QEL can't read
/// yet; cast it in the query, e.g. `{}::text`".
[[nodiscard]] result::Result<Col> classify(const Column& column);

columnar::DataTypePtr arrow_type(const Col& col);

}  // namespace source_postgres::columns
