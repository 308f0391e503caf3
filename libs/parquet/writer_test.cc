// The writer's files as two independent readers from npm see them
// (tests/parquet_js_oracle.mjs): hyparquet, asked for raw values, and
// parquet-wasm through the Arrow JS library. Both must read every value of
// every type back exactly, and the footer must say what the format expects.

#include "parquet/writer.h"

#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "columnar/builder.h"
#include "columnar/io.h"
#include "parquet/tests/oracle.h"
#include "testsupport/temp_dir.h"

namespace parquet {
namespace {

using testing::canonical_columns;
using testing::Json;
using testing::run_oracle;
using testing::schema_json;
using testsupport::TempDir;

/// Writes `batches` (of `schema`) to `path` with `options`.
void write_file(const std::string& path, const columnar::SchemaPtr& schema,
                const std::vector<columnar::RecordBatch>& batches, WriterOptions options = {}) {
  auto file = columnar::io::FileOutputStream::open(path);
  ASSERT_TRUE(file) << file.error().message;
  auto writer = FileWriter::open(**file, schema, std::move(options));
  ASSERT_TRUE(writer) << writer.error().message;
  for (const auto& b : batches) ASSERT_TRUE(writer->write(b)) << "batch of " << b.num_rows();
  ASSERT_TRUE(writer->close());
  ASSERT_TRUE((*file)->close());
}

/// Both readers' values equal `batches`' and parquet-wasm's schema is `schema`.
void expect_read_back(const Json& read, const columnar::Schema& schema,
                      const std::vector<columnar::RecordBatch>& batches) {
  const Json want = canonical_columns(batches, schema.num_fields());
  ASSERT_TRUE(read.is_object());
  EXPECT_EQ(read["parquet_wasm"]["schema"], schema_json(schema));
  for (int c = 0; c < schema.num_fields(); ++c) {
    SCOPED_TRACE(schema.field(c)->name());
    EXPECT_EQ(read["hyparquet"]["columns"][c], want[c]);
    EXPECT_EQ(read["parquet_wasm"]["columns"][c], want[c]);
  }
}

const Json* find_column(const Json& row_group, std::string_view name) {
  for (const auto& c : row_group["columns"])
    if (c["meta_data"]["path_in_schema"] == Json{name}) return &c;
  return nullptr;
}

TEST(Writer, EveryTypeReadsBackAcrossPagesAndRowGroups) {
  TempDir dir;
  const auto path = dir.file("every.parquet");
  const std::vector<columnar::RecordBatch> batches = {testing::every_type(0, 700), testing::every_type(700, 0),
                                                      testing::every_type(700, 555)};
  WriterOptions options;
  options.row_group_rows = 500;
  options.page_bytes = 2000;
  options.created_by = "writer test";
  write_file(path, batches[0].schema(), batches, options);
  const Json read = run_oracle("read " + path);
  expect_read_back(read, *batches[0].schema(), batches);

  const Json& meta = read["metadata"];
  EXPECT_EQ(meta["num_rows"], "1255");  // 64-bit integers come as text
  EXPECT_EQ(meta["created_by"], "writer test");
  ASSERT_EQ(meta["row_groups"].size(), 3u);
  for (int g = 0; g < 3; ++g) EXPECT_EQ(meta["row_groups"][g]["num_rows"], g < 2 ? "500" : "255");
  // Schema elements as a reference writer annotates them.
  struct Want {
    const char* name;
    Json element;
  };
  const Want wants[] = {
      {"bool", {{"type", "BOOLEAN"}, {"repetition_type", "OPTIONAL"}}},
      {"i16", {{"type", "INT32"}, {"converted_type", "INT_16"},
               {"logical_type", {{"type", "INTEGER"}, {"bitWidth", 16}, {"isSigned", true}}}}},
      {"i32", {{"type", "INT32"}, {"repetition_type", "REQUIRED"}}},
      {"i64", {{"type", "INT64"}}},
      {"f32", {{"type", "FLOAT"}}},
      {"f64", {{"type", "DOUBLE"}}},
      {"text", {{"type", "BYTE_ARRAY"}, {"converted_type", "UTF8"}, {"logical_type", {{"type", "STRING"}}}}},
      {"bytes", {{"type", "BYTE_ARRAY"}}},
      {"day", {{"type", "INT32"}, {"converted_type", "DATE"}, {"logical_type", {{"type", "DATE"}}}}},
      {"time", {{"type", "INT64"},
                {"logical_type", {{"type", "TIME"}, {"isAdjustedToUTC", false}, {"unit", "MICROS"}}}}},
      {"at", {{"type", "INT64"},
              {"logical_type", {{"type", "TIMESTAMP"}, {"isAdjustedToUTC", false}, {"unit", "MICROS"}}}}},
      {"at_utc", {{"type", "INT64"}, {"converted_type", "TIMESTAMP_MICROS"},
                  {"logical_type", {{"type", "TIMESTAMP"}, {"isAdjustedToUTC", true}, {"unit", "MICROS"}}}}},
      {"dec9", {{"type", "INT32"}, {"converted_type", "DECIMAL"}, {"scale", 2}, {"precision", 9},
                {"logical_type", {{"type", "DECIMAL"}, {"scale", 2}, {"precision", 9}}}}},
      {"dec18", {{"type", "INT64"}, {"converted_type", "DECIMAL"}, {"scale", 4}, {"precision", 18},
                 {"logical_type", {{"type", "DECIMAL"}, {"scale", 4}, {"precision", 18}}}}},
      {"dec38", {{"type", "FIXED_LEN_BYTE_ARRAY"}, {"converted_type", "DECIMAL"}, {"type_length", 16}, {"scale", 10}, {"precision", 38}}},
      {"dec20", {{"type", "FIXED_LEN_BYTE_ARRAY"}, {"converted_type", "DECIMAL"}, {"type_length", 9}, {"scale", 0}, {"precision", 20}}},
  };
  for (std::size_t i = 0; i < std::size(wants); ++i) {
    SCOPED_TRACE(wants[i].name);
    const Json& element = meta["schema"][i + 1];
    EXPECT_EQ(element["name"], wants[i].name);
    for (const auto& [key, value] : wants[i].element.items()) EXPECT_EQ(element[key], value) << key;
    if (!wants[i].element.contains("converted_type")) {
      EXPECT_FALSE(element.contains("converted_type"));
    }
  }
  ASSERT_TRUE(meta["key_value_metadata"].is_array());
  EXPECT_EQ(meta["key_value_metadata"][0]["key"], "ARROW:schema");
  const Json* text = find_column(meta["row_groups"][0], "text");
  ASSERT_TRUE(text);
  EXPECT_EQ((*text)["meta_data"]["codec"], "SNAPPY");
}

TEST(Writer, DictionaryFallsBackToPlainPastItsLimit) {
  TempDir dir;
  const auto path = dir.file("dict.parquet");
  auto schema = columnar::schema({columnar::field("few", columnar::utf8()), columnar::field("many", columnar::utf8()),
                                  columnar::field("fours", columnar::utf8()), columnar::field("ids", columnar::int64()),
                                  columnar::field("keys", columnar::int32())});
  std::vector<columnar::RecordBatch> batches;
  for (int b = 0; b < 3; ++b) {
    columnar::StringBuilder few, many, fours;
    columnar::Int64Builder ids;
    columnar::Int32Builder keys;
    for (int r = b * 1000; r < (b + 1) * 1000; ++r) {
      r % 9 == 4 ? few.append_null() : few.append(r % 3 ? "north" : "south");
      many.append(fmt::format("customer-{:06}", r));
      fours.append(fmt::format("customer-{:06}", r / 4));
      ids.append(r % 10);
      keys.append(r * 7919 % 3001);
    }
    batches.push_back(
        *columnar::RecordBatch::make(schema, 1000, {few.finish(), many.finish(), fours.finish(), ids.finish(), keys.finish()}));
  }
  const struct {
    const char* column;
    Json encodings;
    bool dictionary_page;
  } cases[] = {
      {"few", {"PLAIN", "RLE", "RLE_DICTIONARY"}, true},
      // Each value four times: the dictionary paid while it lasted, so the
      // values before it filled keep it.
      {"fours", {"PLAIN", "RLE", "RLE_DICTIONARY"}, true},
      // Values that never repeat are PLAIN from the first, without the
      // dictionary they filled or would have.
      {"many", {"PLAIN", "RLE"}, false},
      {"ids", {"PLAIN", "RLE", "RLE_DICTIONARY"}, true},
      {"keys", {"PLAIN", "RLE"}, false},
  };
  // Pages of 40,000 bytes: no page closes before a dictionary fills. In
  // groups of 300 rows no dictionary fills. Pages of 8,000 bytes: the
  // unique 4-byte keys fill their first page of indices as their
  // dictionary is about to fill.
  const struct {
    int64_t group_rows;
    int64_t page_bytes;
  } layouts[] = {{int64_t{1} << 20, 40000}, {300, 40000}, {int64_t{1} << 20, 8000}};
  for (const auto [group_rows, page_bytes] : layouts) {
    SCOPED_TRACE(fmt::format("groups of {} rows, pages of {} bytes", group_rows, page_bytes));
    WriterOptions options;
    options.dictionary_bytes = 8000;  // about 400 of the "many" values, 2,000 keys
    options.page_bytes = page_bytes;
    options.row_group_rows = group_rows;
    write_file(path, schema, batches, options);
    const Json read = run_oracle("read " + path);
    expect_read_back(read, *schema, batches);
    for (const Json& group : read["metadata"]["row_groups"]) {
      for (const auto& c : cases) {
        SCOPED_TRACE(c.column);
        const auto& meta = (*find_column(group, c.column))["meta_data"];
        EXPECT_EQ(meta["encodings"], c.encodings);
        EXPECT_EQ(meta.contains("dictionary_page_offset"), c.dictionary_page);
      }
    }
    if (group_rows == 300 || page_bytes == 8000) continue;
    const Json& group = read["metadata"]["row_groups"][0];
    const auto& stats = (*find_column(group, "few"))["meta_data"]["statistics"];
    EXPECT_EQ(stats["null_count"], "333");
    EXPECT_EQ(stats["min_value"], "north");
    EXPECT_EQ(stats["max_value"], "south");
    const auto& many = (*find_column(group, "many"))["meta_data"]["statistics"];
    EXPECT_EQ(many["min_value"], "customer-000000");
    EXPECT_EQ(many["max_value"], "customer-002999");
  }
}

// Bounds don't depend on how a chunk is encoded: numbers that go PLAIN in
// runs (a dictionary of one byte gives up at once) get the bounds those
// kept in a dictionary get, value by value: NaN never a bound, even first,
// nulls and zeros of both signs among them, across many small pages.
TEST(Writer, PlainRunsOfNumbersGetTheBoundsOfEachValue) {
  TempDir dir;
  auto schema = columnar::schema({columnar::field("i32", columnar::int32()), columnar::field("i64", columnar::int64()),
                                  columnar::field("f32", columnar::float32()), columnar::field("f64", columnar::float64())});
  std::vector<columnar::RecordBatch> batches;
  for (int b = 0; b < 3; ++b) {
    columnar::Int32Builder i32;
    columnar::Int64Builder i64;
    columnar::FloatBuilder f32;
    columnar::DoubleBuilder f64;
    for (int r = 0; r < 1000; ++r) {
      const int k = b * 1000 + r;
      if (k % 7 == 3) {
        i32.append_null();
        i64.append_null();
        f32.append_null();
        f64.append_null();
        continue;
      }
      // The first value goes by the dictionary, the next ones in a run.
      const double x = k < 2 ? NAN : k == 2 ? -0.0 : k == 4 ? 0.0 : ((k * 7919) % 4001 - 2000) / 8.0;
      i32.append(static_cast<int32_t>((k * 7919) % 4001) - 2000);
      i64.append((int64_t{k} * 7919 % 4001 - 2000) << 33);
      f32.append(static_cast<float>(x));
      f64.append(k % 11 == 5 ? NAN : x);
    }
    batches.push_back(
        *columnar::RecordBatch::make(schema, 1000, {i32.finish(), i64.finish(), f32.finish(), f64.finish()}));
  }
  Json bounds[2];
  for (int plain = 0; plain < 2; ++plain) {
    const auto path = dir.file(plain ? "plain.parquet" : "dictionary.parquet");
    WriterOptions options;
    options.page_bytes = 300;
    if (plain) options.dictionary_bytes = 1;
    write_file(path, schema, batches, options);
    const Json read = run_oracle("read " + path);
    expect_read_back(read, *schema, batches);
    const Json& group = read["metadata"]["row_groups"][0];
    for (const char* column : {"i32", "i64", "f32", "f64"}) {
      const auto& meta = (*find_column(group, column))["meta_data"];
      EXPECT_EQ(meta["encodings"].back(), plain ? "RLE" : "RLE_DICTIONARY") << column;
      bounds[plain][column] = meta["statistics"];
    }
  }
  EXPECT_EQ(bounds[1], bounds[0]);
  EXPECT_EQ(bounds[0]["i32"]["min_value"], -2000);
  EXPECT_EQ(bounds[0]["i32"]["max_value"], 2000);
  EXPECT_EQ(bounds[0]["f64"]["max_value"], 250.0) << bounds[0];
}

TEST(Writer, ZeroRowsGiveAValidFileWithTheSchema) {
  TempDir dir;
  const auto path = dir.file("empty.parquet");
  auto batch = testing::every_type(0, 0);
  write_file(path, batch.schema(), {batch});
  const Json read = run_oracle("read " + path);
  expect_read_back(read, *batch.schema(), {});
  EXPECT_EQ(read["metadata"]["num_rows"], "0");
  EXPECT_EQ(read["metadata"]["row_groups"], Json::array());
  EXPECT_EQ(read["metadata"]["schema"].size(), 17u);
}

TEST(Writer, AMillionRowsReadBackWithBothReaders) {
  TempDir dir;
  const auto path = dir.file("million.parquet");
  // Fewer columns keep the readers' printout small; these cross the
  // default page, dictionary and row-group limits.
  const std::vector<int> keep = {2, 3, 5, 6, 11, 14};
  std::vector<columnar::FieldPtr> fields;
  for (int c : keep) fields.push_back(testing::every_type(0, 0).schema()->field(c));
  const auto schema = columnar::schema(fields);
  std::vector<columnar::RecordBatch> batches;
  for (int64_t first = 0; first < 1000000; first += 8192) {
    const auto all = testing::every_type(first, std::min<int64_t>(8192, 1000000 - first));
    std::vector<columnar::ArrayPtr> columns;
    for (int c : keep) columns.push_back(all.column(c));
    batches.push_back(*columnar::RecordBatch::make(schema, all.num_rows(), columns));
  }
  write_file(path, batches[0].schema(), batches);
  const Json read = run_oracle("read " + path);
  expect_read_back(read, *batches[0].schema(), batches);
}

// Readers skip row groups by these bounds, so the raw footer is checked
// field by field through a reference Thrift decoder.
TEST(Writer, FooterStatisticsAreSafeToSkipBy) {
  TempDir dir;
  const auto path = dir.file("stats.parquet");
  auto schema = columnar::schema({columnar::field("text", columnar::utf8()), columnar::field("f64", columnar::float64()),
                                  columnar::field("nan", columnar::float32()),
                                  columnar::field("dec", columnar::decimal128(30, 2))});
  columnar::StringBuilder text;
  columnar::DoubleBuilder f64;
  columnar::FloatBuilder nan;
  columnar::Decimal128Builder dec(schema->field(3)->type());
  text.append("z");
  text.append("\xC3\xA9");
  text.append_null();
  for (double v : {double{NAN}, 0.0, 3.5}) f64.append(v);
  for (int i = 0; i < 3; ++i) nan.append(NAN);
  dec.append(columnar::Decimal128(-256));
  dec.append(columnar::Decimal128(5));
  dec.append_null();
  write_file(path, schema, {*columnar::RecordBatch::make(schema, 3, {text.finish(), f64.finish(), nan.finish(), dec.finish()})});

  const std::string file = testsupport::read_file(path);
  ASSERT_GT(file.size(), 12u);
  uint32_t length = 0;
  std::memcpy(&length, file.data() + file.size() - 8, 4);
  ASSERT_EQ(file.substr(file.size() - 4), "PAR1");
  const Json footer = run_oracle("thrift " + testing::hex(file.substr(file.size() - 8 - length, length)))["value"];
  const Json type_order = {{"field_1", Json::object()}};
  EXPECT_EQ(footer["field_7"], (Json{type_order, type_order, type_order, type_order}));
  const Json& chunks = footer["field_4"][0]["field_1"];
  ASSERT_EQ(chunks.size(), 4u);
  const auto stats = [&](int c) { return chunks[c]["field_3"]["field_12"]; };
  // min_value (6) and max_value (5) only: no deprecated min (2) and max (1).
  EXPECT_EQ(stats(0), (Json{{"field_3", "1"}, {"field_5", "c3a9"}, {"field_6", "7a"}}));
  EXPECT_EQ(stats(1), (Json{{"field_3", "0"}, {"field_5", testing::hex(std::string("\0\0\0\0\0\0\x0c\x40", 8))},
                            {"field_6", testing::hex(std::string("\0\0\0\0\0\0\0\x80", 8))}}));
  EXPECT_EQ(stats(2), (Json{{"field_3", "0"}}));
  // Thirteen bytes of big-endian two's complement: -256 below 5.
  EXPECT_EQ(stats(3), (Json{{"field_3", "1"}, {"field_5", "00000000000000000000000005"},
                            {"field_6", "ffffffffffffffffffffffff00"}}));
}

TEST(Writer, RefusesWhatItCantWriteFaithfully) {
  columnar::io::BufferOutputStream out;
  // A type without a faithful Parquet form.
  auto unsigned_schema = columnar::schema({columnar::field("n", columnar::uint32())});
  auto refused = FileWriter::open(out, unsigned_schema);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "column `n` has type UInt32, which can't be written to Parquet");

  // A decimal wider than its precision would be cut to the stored width.
  auto dec = columnar::schema({columnar::field("d", columnar::decimal128(4, 2))});
  columnar::Decimal128Builder d(dec->field(0)->type());
  d.append(columnar::Decimal128(9999));
  d.append(columnar::Decimal128(-10000));
  // A failure found on a worker comes back from a later call: this write's
  // or the close; after it, the file can't be completed.
  const auto first_failure = [](FileWriter& writer, const columnar::RecordBatch& batch) {
    auto wrote = writer.write(batch);
    return wrote ? writer.close() : wrote;
  };
  auto writer = FileWriter::open(out, dec);
  ASSERT_TRUE(writer);
  auto wrote = first_failure(*writer, *columnar::RecordBatch::make(dec, 2, {d.finish()}));
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error().message, "column `d`: -100.00 has more digits than Decimal128(4, 2) holds");
  auto closed = writer->close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "the Parquet writer failed earlier; the file can't be completed");

  // A null in a column declared non-nullable.
  auto required = columnar::schema({columnar::field("r", columnar::int32(), /*nullable=*/false)});
  columnar::Int32Builder r;
  r.append_null();
  auto second = FileWriter::open(out, required);
  ASSERT_TRUE(second);
  auto nulls = first_failure(*second, *columnar::RecordBatch::make(required, 1, {r.finish()}));
  ASSERT_FALSE(nulls);
  EXPECT_EQ(nulls.error().message, "column `r` is declared non-nullable but holds a null");
}

}  // namespace
}  // namespace parquet
