/*
 * Serializes a footer or a page header as Thrift compact bytes, appended to the caller's string.
 * Each `append` puts its own CompactWriter over that string and walks the plain structs top down,
 * passing the writer to the helpers. Nesting is kept by hand: a struct or struct field that is
 * begun needs its own end_struct, and a list header gives a count that the elements after it must
 * match. Offsets, sizes and counts go out as given, so they must be final before the call.
 */
#include "parquet/metadata.h"

#include "parquet/thrift.h"

namespace parquet {
namespace {

using thrift::CompactWriter;
using thrift::Type;

int32_t value(auto e) { return static_cast<int32_t>(e); }

// Writes the union as a struct with one field set, the one for the kind. None returns before the
// union opens, so the field is absent rather than an empty union.
void append_logical_type(CompactWriter& w, int16_t id, const LogicalType& t) {
  using Kind = LogicalType::Kind;
  if (t.kind == Kind::None) return;
  w.begin_struct_field(id);
  switch (t.kind) {
    case Kind::String:
      w.begin_struct_field(1);
      w.end_struct();
      break;
    case Kind::Decimal:
      w.begin_struct_field(5);
      w.field_i32(1, t.scale);
      w.field_i32(2, t.precision);
      w.end_struct();
      break;
    case Kind::Date:
      w.begin_struct_field(6);
      w.end_struct();
      break;
    case Kind::Time:
    case Kind::Timestamp:
      // Four structs are open at the innermost point: the union, the time type, its unit and
      // MICROS. Three end here; the end_struct after the switch ends the union.
      w.begin_struct_field(t.kind == Kind::Time ? 7 : 8);
      w.field_bool(1, t.adjusted_to_utc);
      w.begin_struct_field(2);  // TimeUnit
      w.begin_struct_field(2);  // MICROS
      w.end_struct();
      w.end_struct();
      w.end_struct();
      break;
    case Kind::Integer:
      w.begin_struct_field(10);
      w.field_i8(1, t.bit_width);
      w.field_bool(2, t.is_signed);
      w.end_struct();
      break;
    case Kind::None:
      break;
  }
  w.end_struct();
}

// An empty optional leaves its field out, so a reader can tell a scale of 0, which is written,
// from no scale at all.
void append_schema_element(CompactWriter& w, const SchemaElement& e) {
  w.begin_struct();
  if (e.type) w.field_i32(1, value(*e.type));
  if (e.type_length) w.field_i32(2, *e.type_length);
  if (e.repetition) w.field_i32(3, value(*e.repetition));
  w.field_binary(4, e.name);
  if (e.num_children) w.field_i32(5, *e.num_children);
  if (e.converted_type) w.field_i32(6, value(*e.converted_type));
  if (e.scale) w.field_i32(7, *e.scale);
  if (e.precision) w.field_i32(8, *e.precision);
  append_logical_type(w, 10, e.logical_type);
  w.end_struct();
}

void append_column(CompactWriter& w, const ColumnMetaData& c) {
  w.begin_struct();  // ColumnChunk
  // The chunk's offset is its dictionary page's when it has one, else its data page's: with a
  // dictionary at 4 and data at 900 it is 4.
  w.field_i64(2, c.dictionary_page_offset.value_or(c.data_page_offset));
  w.begin_struct_field(3);  // ColumnMetaData
  w.field_i32(1, value(c.type));
  w.begin_list_field(2, Type::I32, c.encodings.size());
  for (auto e : c.encodings) w.element_i32(value(e));
  w.begin_list_field(3, Type::Binary, 1);
  w.element_binary(c.path);
  w.field_i32(4, kCodecSnappy);
  w.field_i64(5, c.num_values);
  w.field_i64(6, c.total_uncompressed_size);
  w.field_i64(7, c.total_compressed_size);
  w.field_i64(9, c.data_page_offset);
  if (c.dictionary_page_offset) w.field_i64(11, *c.dictionary_page_offset);
  w.begin_struct_field(12);  // Statistics
  w.field_i64(3, c.statistics.null_count);
  // Max and min are left out independently when unset, while the null count is written even when
  // 0.
  if (c.statistics.max_value) w.field_binary(5, *c.statistics.max_value);
  if (c.statistics.min_value) w.field_binary(6, *c.statistics.min_value);
  w.end_struct();
  w.end_struct();
  w.end_struct();
}

void append_row_group(CompactWriter& w, const RowGroup& g) {
  w.begin_struct();
  w.begin_list_field(1, Type::Struct, g.columns.size());
  for (const auto& c : g.columns) append_column(w, c);
  w.field_i64(2, g.total_byte_size);
  w.field_i64(3, g.num_rows);
  w.field_i64(5, g.file_offset);
  w.field_i64(6, g.total_compressed_size);
  // 32,767 is the last ordinal written; the cast would turn 32,768 into a negative number.
  if (g.ordinal <= INT16_MAX) w.field_i16(7, static_cast<int16_t>(g.ordinal));
  w.end_struct();
}

}  // namespace

void append(std::string& out, const FileMetaData& m) {
  CompactWriter w(out);
  w.begin_struct();
  w.field_i32(1, m.version);
  w.begin_list_field(2, Type::Struct, m.schema.size());
  for (const auto& e : m.schema) append_schema_element(w, e);
  w.field_i64(3, m.num_rows);
  w.begin_list_field(4, Type::Struct, m.row_groups.size());
  for (const auto& g : m.row_groups) append_row_group(w, g);
  if (!m.key_value_metadata.empty()) {
    w.begin_list_field(5, Type::Struct, m.key_value_metadata.size());
    for (const auto& [key, text] : m.key_value_metadata) {
      w.begin_struct();
      w.field_binary(1, key);
      w.field_binary(2, text);
      w.end_struct();
    }
  }
  if (!m.created_by.empty()) w.field_binary(6, m.created_by);
  // The schema's first element is the root, which is no column: four elements give three orders.
  // The check for an empty schema keeps the unsigned subtraction from wrapping.
  const std::size_t columns = m.schema.empty() ? 0 : m.schema.size() - 1;
  w.begin_list_field(7, Type::Struct, columns);
  for (std::size_t i = 0; i < columns; ++i) {
    w.begin_struct();         // ColumnOrder
    w.begin_struct_field(1);  // TYPE_ORDER
    w.end_struct();
    w.end_struct();
  }
  w.end_struct();
}

void append(std::string& out, const PageHeader& h) {
  CompactWriter w(out);
  w.begin_struct();
  w.field_i32(1, value(h.type));
  w.field_i32(2, h.uncompressed_page_size);
  w.field_i32(3, h.compressed_page_size);
  if (h.type == PageType::DataPage) {
    w.begin_struct_field(5);
    w.field_i32(1, h.num_values);
    w.field_i32(2, value(h.encoding));
    // The format requires both level encodings, definition then repetition, even though a flat
    // schema has no repetition levels.
    w.field_i32(3, value(Encoding::Rle));
    w.field_i32(4, value(Encoding::Rle));
    w.end_struct();
  } else {
    w.begin_struct_field(7);
    w.field_i32(1, h.num_values);
    w.field_i32(2, value(h.encoding));
    w.end_struct();
  }
  w.end_struct();
}

}  // namespace parquet
