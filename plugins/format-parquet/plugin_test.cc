// Drives the real `qel-format-parquet` program over pipes and reads what it
// writes with the npm readers (libs/parquet/tests/parquet_js_oracle.mjs).
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "columnar/builder.h"
#include "parquet/tests/oracle.h"
#include "qel-protocol/host/process.h"
#include "qel-protocol/numeric_text.h"
#include "qel-protocol/tests/plugin_session.h"
#include "testsupport/temp_dir.h"

namespace qel_format_parquet {
namespace {

using parquet::testing::canonical_columns;
using parquet::testing::run_oracle;
using parquet::testing::schema_json;
using qel_protocol::Json;
using qel_protocol::testing::PluginSession;
using testsupport::read_file;
using testsupport::TempDir;

const std::string kProgram = std::string(QEL_BINARY_DIR) + "/plugins/format-parquet/qel-format-parquet";

/// A started plugin that has answered `hello`; closed at the end.
class Plugin : public PluginSession {
 public:
  Plugin() : PluginSession(kProgram) {}
  ~Plugin() { close(); }

  /// A write of `sets` result sets, each made of `batches`; the reply
  /// after `finish` (or the error that came before it).
  Json write(const std::string& path, const std::vector<columnar::RecordBatch>& batches, int sets = 1) {
    Json announced = Json::array();
    for (int i = 1; i <= sets; ++i) announced.push_back({{"name", "Sheet"}, {"query", "q"}, {"result_index", i}});
    child().send(Json{{"type", "write"}, {"path", path}, {"format", "parquet"}, {"options", Json::object()},
                     {"result_sets", announced}});
    for (int i = 0; i < sets; ++i) {
      for (const auto& b : batches) child().send_batch(b);
      child().send(Json{{"type", "result_set_end"}});
    }
    child().send(Json{{"type", "finish"}});
    return reply();
  }
};

Json written(const std::string& path) { return {{"type", "written"}, {"files", {path}}}; }
Json error(const std::string& message) { return {{"type", "error"}, {"message", message}}; }

TEST(Plugin, AnswersHelloAndDescribe) {
  Plugin plugin;
  EXPECT_EQ(plugin.hello(), Json::parse(R"({"type":"hello","protocol_version":0,"kind":"format",
      "name":"parquet","version":"0.0.1-alpha-6","capabilities":["validate"]})"));
  // No options: the runtime leaves the list out.
  EXPECT_EQ(plugin.request({{"type", "describe"}}), Json::parse(R"({"type":"describe","connection_fields":[]})"));
}

TEST(Plugin, WritesEveryTypeForBothReaders) {
  TempDir dir;
  Plugin plugin;
  const std::vector<columnar::RecordBatch> batches = {parquet::testing::every_type(0, 300),
                                                      parquet::testing::every_type(300, 0),
                                                      parquet::testing::every_type(300, 211)};
  const auto path = dir.file("every.parquet");
  EXPECT_EQ(plugin.write(path, batches), written(path));
  const Json read = run_oracle("read " + path);
  // parquet-wasm takes the Arrow types from the stored schema: the "UTC"
  // zone, decimal precision and scale, microsecond times.
  EXPECT_EQ(read["parquet_wasm"]["schema"], schema_json(*batches[0].schema()));
  const Json want = canonical_columns(batches, batches[0].num_columns());
  EXPECT_EQ(read["hyparquet"]["columns"], want);
  EXPECT_EQ(read["parquet_wasm"]["columns"], want);
  EXPECT_EQ(read["metadata"]["created_by"], "qel-format-parquet version 0.0.1-alpha-6");

  // A result set without rows: the schema and no row groups.
  const auto empty = dir.file("empty.parquet");
  EXPECT_EQ(plugin.write(empty, {parquet::testing::every_type(0, 0)}), written(empty));
  const Json none = run_oracle("read " + empty);
  EXPECT_EQ(none["parquet_wasm"]["schema"], schema_json(*batches[0].schema()));
  EXPECT_EQ(none["metadata"]["row_groups"], Json::array());
  EXPECT_EQ(none["hyparquet"]["columns"], Json(std::vector<Json>(16, Json::array())));
}

TEST(Plugin, NumbersPassedAsTextAreWrittenAsTheirText) {
  // The mark for writers that store numbers leaves the file as it was.
  TempDir dir;
  auto batch_with = [](columnar::KeyValueMetadata metadata) {
    columnar::StringBuilder total;
    total.append("1.50");
    total.append("NaN");
    return *columnar::RecordBatch::make(
        columnar::schema({columnar::field("total", columnar::utf8(), true, std::move(metadata))}), 2, {total.finish()});
  };
  Plugin plugin;
  const auto plain = dir.file("plain.parquet");
  const auto marked = dir.file("marked.parquet");
  EXPECT_EQ(plugin.write(plain, {batch_with({})}), written(plain));
  EXPECT_EQ(plugin.write(marked, {batch_with(qel_protocol::numeric_text::mark())}), written(marked));
  EXPECT_EQ(read_file(marked), read_file(plain));
}

TEST(Plugin, FailuresAreErrorRepliesAndServingGoesOn) {
  TempDir dir;
  Plugin plugin;
  const auto rows = parquet::testing::every_type(0, 20);

  // Refused before the file exists.
  const auto two = dir.file("two.parquet");
  EXPECT_EQ(plugin.write(two, {rows}, 2), error("parquet writes exactly one result set per file, got 2"));
  EXPECT_FALSE(std::filesystem::exists(two));

  auto unsigned_schema = columnar::schema({columnar::field("n", columnar::uint32())});
  columnar::UInt32Builder n;
  n.append(7);
  const auto typed = dir.file("typed.parquet");
  EXPECT_EQ(plugin.write(typed, {*columnar::RecordBatch::make(unsigned_schema, 1, {n.finish()})}),
            error("column `n` has type UInt32, which can't be written to Parquet"));
  EXPECT_FALSE(std::filesystem::exists(typed));

  const auto missing = dir.file("missing/out.parquet");
  EXPECT_EQ(plugin.write(missing, {rows}), error("can't create " + missing + ": No such file or directory"));

  // A failure once the file exists: no footer is written, and the error
  // says the file is unusable.
  const auto broken = dir.file("broken.parquet");
  auto wide = columnar::schema({columnar::field("d", columnar::decimal128(3, 0))});
  columnar::Decimal128Builder d(wide->field(0)->type());
  d.append(columnar::Decimal128(1000));
  EXPECT_EQ(plugin.write(broken, {*columnar::RecordBatch::make(wide, 1, {d.finish()})}),
            error("column `d`: 1000 has more digits than Decimal128(3, 0) holds; " + broken +
                  " is left without its footer and can't be read"));
  const std::string left = read_file(broken);
  EXPECT_EQ(left, "PAR1");

  // Still serving.
  const auto good = dir.file("good.parquet");
  EXPECT_EQ(plugin.write(good, {rows}), written(good));
  EXPECT_EQ(run_oracle("read " + good)["hyparquet"]["columns"], canonical_columns({rows}, rows.num_columns()));
}

// The main program's own plugin host drives the program as a run does.
TEST(Plugin, WorksWithThePluginHost) {
  using qel_protocol::host::PluginProcess;
  TempDir dir;
  auto plugin = PluginProcess::start(kProgram, nullptr);
  ASSERT_TRUE(plugin) << plugin.error().to_string();
  EXPECT_EQ(plugin->info().name, "parquet");
  const auto path = dir.file("report.parquet");
  const qel_protocol::msg::ResultSetMeta set{"Sheet1", "orders", 1, std::nullopt, std::nullopt};
  const auto rows = parquet::testing::every_type(0, 50);
  ASSERT_TRUE(plugin->write_begin(path, "parquet", Json::object(), {set}, std::nullopt));
  ASSERT_TRUE(plugin->send_batch(rows));
  ASSERT_TRUE(plugin->send(qel_protocol::msg::Request{qel_protocol::msg::Request::ResultSetEnd{}}));
  auto done = plugin->write_finish_with_warnings();
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(done->files, std::vector<std::string>{path});
  EXPECT_EQ(run_oracle("read " + path)["parquet_wasm"]["columns"], canonical_columns({rows}, rows.num_columns()));
  plugin->close();
}

}  // namespace
}  // namespace qel_format_parquet
