#pragma once
// The Thrift compact protocol, write side only: what a Parquet footer and
// page headers are made of. Integers are zigzag varints, a field header
// carries the field id as a delta from the previous field of its struct,
// booleans live in the field header itself, and every struct ends with a
// stop byte.
//
//   std::string out;
//   parquet::thrift::CompactWriter w(out);
//   w.begin_struct();
//   w.field_i32(1, 2);
//   w.field_binary(4, "id");
//   w.end_struct();

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace parquet::thrift {

/// Element and field types as the compact protocol numbers them.
enum class Type : uint8_t {
  BoolTrue = 1,
  BoolFalse = 2,
  Byte = 3,
  I16 = 4,
  I32 = 5,
  I64 = 6,
  Double = 7,
  Binary = 8,
  List = 9,
  Set = 10,
  Map = 11,
  Struct = 12,
};

/// Appends to a byte string it borrows. Field ids within one struct must
/// rise (the delta form needs it; the writer falls back to the long form for
/// gaps over 15). Single-threaded.
class CompactWriter {
 public:
  explicit CompactWriter(std::string& out) : out_(out) {}

  /// Opens a top-level struct or a struct that is a list element.
  void begin_struct();
  /// Opens a struct-typed field.
  void begin_struct_field(int16_t id);
  /// Writes the stop byte and returns to the enclosing struct.
  void end_struct();

  void field_bool(int16_t id, bool value);
  void field_i8(int16_t id, int8_t value);
  void field_i16(int16_t id, int16_t value);
  void field_i32(int16_t id, int32_t value);
  void field_i64(int16_t id, int64_t value);
  void field_binary(int16_t id, std::string_view value);
  /// A list field's header; `size` elements of `element` follow, written
  /// with the `element_*` calls (or `begin_struct` for structs).
  void begin_list_field(int16_t id, Type element, std::size_t size);
  void element_i32(int32_t value) { varint(zigzag(value)); }
  void element_binary(std::string_view value);

 private:
  static uint64_t zigzag(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }
  void field_header(int16_t id, Type type);
  void varint(uint64_t v);

  std::string& out_;
  int16_t last_id_ = 0;
  std::vector<int16_t> outer_ids_;  // last field id of each enclosing struct
};

}  // namespace parquet::thrift
