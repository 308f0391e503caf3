/*
 * Appends structs, fields and lists to the borrowed string in call order, with nothing patched
 * afterwards. Each field method goes through `field_header`, which measures the id against
 * `last_id_`; `begin_struct` and `end_struct` stack that id, so their calls must pair up and nest.
 */
#include "parquet/thrift.h"

namespace parquet::thrift {

void CompactWriter::begin_struct() {
  outer_ids_.push_back(last_id_);
  last_id_ = 0;
}

void CompactWriter::begin_struct_field(int16_t id) {
  // Comes before `begin_struct`: the id counts from the enclosing struct's last field, and the
  // push then saves it.
  field_header(id, Type::Struct);
  begin_struct();
}

void CompactWriter::end_struct() {
  out_.push_back('\0');
  last_id_ = outer_ids_.back();
  outer_ids_.pop_back();
}

void CompactWriter::field_bool(int16_t id, bool value) {
  field_header(id, value ? Type::BoolTrue : Type::BoolFalse);
}

void CompactWriter::field_i8(int16_t id, int8_t value) {
  field_header(id, Type::Byte);
  out_.push_back(static_cast<char>(value));
}

void CompactWriter::field_i16(int16_t id, int16_t value) {
  field_header(id, Type::I16);
  varint(zigzag(value));
}

void CompactWriter::field_i32(int16_t id, int32_t value) {
  field_header(id, Type::I32);
  varint(zigzag(value));
}

void CompactWriter::field_i64(int16_t id, int64_t value) {
  field_header(id, Type::I64);
  varint(zigzag(value));
}

void CompactWriter::field_binary(int16_t id, std::string_view value) {
  field_header(id, Type::Binary);
  element_binary(value);
}

void CompactWriter::begin_list_field(int16_t id, Type element, std::size_t size) {
  field_header(id, Type::List);
  const auto type = static_cast<uint8_t>(element);
  if (size < 15) {
    // The size goes in the upper half, where 15 means a varint follows: 3 I32s give 35, 20 give F5
    // 14.
    out_.push_back(static_cast<char>(size << 4 | type));
  } else {
    out_.push_back(static_cast<char>(0xF0 | type));
    varint(size);
  }
}

void CompactWriter::element_binary(std::string_view value) {
  varint(value.size());
  out_.append(value);
}

void CompactWriter::field_header(int16_t id, Type type) {
  const int delta = id - last_id_;
  if (delta > 0 && delta <= 15) {
    // Binary field 4 after field 1: delta 3, type 8, byte 38.
    out_.push_back(static_cast<char>(delta << 4 | static_cast<uint8_t>(type)));
  } else {
    out_.push_back(static_cast<char>(type));
    varint(zigzag(id));
  }
  last_id_ = id;
}

void CompactWriter::varint(uint64_t v) {
  while (v >= 0x80) {
    // Seven bits at a time, lowest first, the top bit saying that more follow: 300 becomes AC 02.
    out_.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out_.push_back(static_cast<char>(v));
}

}  // namespace parquet::thrift
