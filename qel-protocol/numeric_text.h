#pragma once
// Columns of numbers passed as text. A source sends a numeric value that no
// fixed-scale decimal column holds (PostgreSQL's `sum`, `avg` and `round`
// over numeric, a numeric without precision) as its exact decimal text in a
// text column, and marks the column's field so: a writer that stores
// numbers (XLSX) may turn the text back into one, while every other writer
// sees a plain text column and writes the text as it came.
//
//   columnar::field("total", columnar::utf8(), true, numeric_text::mark());
//   if (numeric_text::is_marked(*schema->field(0))) ...
//   auto plain = numeric_text::without_marks(schema);   // what files keep

#include <string_view>

#include "columnar/type.h"

namespace qel_protocol::numeric_text {

/// The field metadata key of the mark, with the value "true".
inline constexpr std::string_view kKey = "qel:numeric_text";

/// Field metadata holding the mark.
columnar::KeyValueMetadata mark();

bool is_marked(const columnar::Field& field);

/// The schema with the mark taken off every field (the same schema when no
/// field has one), for writers that store the schema itself.
columnar::SchemaPtr without_marks(const columnar::SchemaPtr& schema);

}  // namespace qel_protocol::numeric_text
