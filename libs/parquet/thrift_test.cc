// Our compact-protocol encoding, decoded by a reference reader: hyparquet's
// Thrift decoder (through tests/parquet_js_oracle.mjs).

#include "parquet/thrift.h"

#include <gtest/gtest.h>

#include "parquet/tests/oracle.h"

namespace parquet::thrift {
namespace {

using parquet::testing::Json;

TEST(CompactWriter, ReferenceDecoderReadsEveryFieldKind) {
  std::string out;
  CompactWriter w(out);
  w.begin_struct();
  w.field_bool(1, true);
  w.field_bool(2, false);
  w.field_i8(3, -5);
  w.field_i16(4, -300);
  w.field_i32(5, INT32_MIN);
  w.field_i64(6, INT64_MIN);
  w.field_binary(7, "h\xC3\xA9");
  w.begin_list_field(8, Type::I32, 3);  // short list header
  for (int v : {-1, 0, 64}) w.element_i32(v);
  w.begin_list_field(9, Type::Binary, 16);  // long list header
  for (int i = 0; i < 16; ++i) w.element_binary(std::string(static_cast<std::size_t>(i % 3), 'a'));
  w.begin_list_field(10, Type::Struct, 2);
  for (int i = 0; i < 2; ++i) {
    w.begin_struct();
    w.field_i32(1, i);
    w.end_struct();
  }
  w.begin_struct_field(30);  // a jump over 15 takes the long field header
  w.field_i64(2, 1LL << 40);
  w.begin_struct_field(3);  // an empty struct, as union members are
  w.end_struct();
  w.end_struct();
  w.field_i32(31, 7);  // the outer struct's delta resumes after the nested one
  w.end_struct();

  const Json got = parquet::testing::run_oracle("thrift " + parquet::testing::hex(out));
  EXPECT_EQ(got["consumed"], out.size());
  Json binaries = Json::array();
  for (int i = 0; i < 16; ++i) binaries.push_back(parquet::testing::hex(std::string(static_cast<std::size_t>(i % 3), 'a')));
  EXPECT_EQ(got["value"], (Json{{"field_1", true},
                               {"field_2", false},
                               {"field_3", -5},
                               {"field_4", -300},
                               {"field_5", INT32_MIN},
                               {"field_6", "-9223372036854775808"},
                               {"field_7", "68c3a9"},
                               {"field_8", {-1, 0, 64}},
                               {"field_9", binaries},
                               {"field_10", {{{"field_1", 0}}, {{"field_1", 1}}}},
                               {"field_30", {{"field_2", "1099511627776"}, {"field_3", Json::object()}}},
                               {"field_31", 7}}))
      << got.dump();
}

}  // namespace
}  // namespace parquet::thrift
