/*
 * Spools results of the test source and reads the files back, both with the columnar reader and
 * with the Arrow JS library, so that a hand-built footer isn't judged by its own library alone.
 * `spool()` runs a statement once as raw frames and once decoded, and `expect_file_holds()`
 * compares the file with the decoded run. Dictionary columns and broken streams are fed to the
 * writer directly, without a plugin.
 */
#include "qel-core/run/spool.h"

#include <cstdio>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "columnar/builder.h"
#include "qel-core/run/tests/fixture.h"
#include "qel-protocol/host/process.h"
#include "testsupport/command.h"

namespace qel_core::run {
namespace {

using qel_protocol::host::PluginProcess;
using testing::TempDir;

struct Spooled {
  columnar::SchemaPtr schema;
  std::vector<columnar::RecordBatch> batches;  // as `execute` decodes them
};

// Uses EXPECT because ASSERT needs a function that returns void. A plugin that fails to start is
// therefore reported first, and the lines after it still run.
PluginProcess source() {
  auto plugin = PluginProcess::start(testing::test_plugin("qel-source-testsource"), {});
  EXPECT_TRUE(plugin) << plugin.error().to_string();
  EXPECT_TRUE(plugin->open({{"host", "h"}}, false));
  return std::move(*plugin);
}

// Runs `sql` twice: once spooled from the raw frames, once decoded, to compare.
Spooled spool(const std::string& sql, const std::filesystem::path& path) {
  PluginProcess plugin = source();
  SpoolWriter writer(path);
  auto run = plugin.execute_frames(sql, std::nullopt, [&](const auto& schema, const columnar::Buffer& payload) {
    return writer.append(schema, payload);
  });
  EXPECT_TRUE(run) << run.error().to_string();
  // `std::get` throws when the statement had no result set, so `sql` must be one that returns
  // columns, even if it has no rows.
  const auto& rows = std::get<qel_protocol::host::Execution::Rows>(run->value);
  EXPECT_TRUE(writer.finish(rows.schema));
  Spooled want;
  // The comparison relies on the source giving the same rows and the same batch boundaries on both
  // runs.
  auto decoded = plugin.execute(sql, std::nullopt, [&](const auto&, columnar::RecordBatch batch) {
    want.batches.push_back(std::move(batch));
    return result::Result<void>{};
  });
  want.schema = std::get<qel_protocol::host::Execution::Rows>(decoded->value).schema;
  return want;
}

void expect_file_holds(const std::filesystem::path& path, const Spooled& want) {
  auto file = columnar::ipc::FileReader::open_path(path.string());
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_TRUE(file->schema()->equals(*want.schema));
  // Batch boundaries are part of the check: copying must neither merge batches nor drop empty
  // ones.
  ASSERT_EQ(file->num_record_batches(), static_cast<int>(want.batches.size()));
  for (int i = 0; i < file->num_record_batches(); ++i) {
    auto batch = file->read_record_batch(i);
    ASSERT_TRUE(batch) << batch.error().message;
    EXPECT_TRUE(batch->equals(want.batches[static_cast<std::size_t>(i)])) << "batch " << i;
  }
}

// The Arrow JS library, the reference reader, reads the file.
nlohmann::json read_with_arrow_js(const std::filesystem::path& path) {
  const std::string root = QEL_SOURCE_DIR;
  const std::string command = fmt::format(
      "NODE_PATH='{0}/.tools/node/node_modules' node '{0}/libs/columnar/tests/arrow_js_oracle.cjs' read '{1}'", root,
      path.string());
  const auto run = testsupport::run_command(command);
  EXPECT_EQ(run.status, 0) << command << " failed; run scripts/setup to install the Arrow JS library";
  // With exceptions off, output that isn't JSON gives a discarded value, which the `is_object()`
  // check in the first test catches.
  return nlohmann::json::parse(run.out, nullptr, false);
}

TEST(SpoolWriter, CopiesFramesIntoAFileThatReadersRead) {
  TempDir dir;
  struct Case {
    std::string sql;
    std::vector<std::int64_t> rows;  // per batch
  };
  // 20000 rows in batches of 8192 make 8192 + 8192 + 3616, so the footer has to list several
  // blocks, the last one shorter.
  const Case cases[] = {
      {"batches 3 0 5 cols 10", {3, 0, 5}},  // every sample type, an empty batch among them
      {"rows 20000 cols 2 batch 8192", {8192, 8192, 3616}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    // Both cases write to the same path, so the second one also has to replace the file of the
    // first.
    const auto path = dir.path() / "0.arrow";
    auto want = spool(c.sql, path);
    expect_file_holds(path, want);
    auto js = read_with_arrow_js(path);
    ASSERT_TRUE(js.is_object());
    std::vector<std::int64_t> rows;
    for (const auto& batch : js["batches"]) rows.push_back(batch["rows"]);
    // The JS reader leaves out batches without rows.
    std::vector<std::int64_t> nonempty;
    for (auto n : c.rows) if (n > 0) nonempty.push_back(n);
    // For `3 0 5` the columnar reader must see three batches, while the JS side is expected to
    // show 3 and 5.
    EXPECT_EQ(rows, nonempty);
    EXPECT_EQ(js["schema"].size(), want.schema->num_fields());
  }
}

TEST(SpoolWriter, AResultWithoutBatchesStillHasItsSchema) {
  TempDir dir;
  const auto path = dir.path() / "1.arrow";
  auto want = spool("batches cols 4", path);
  // The source may send no batch at all or batches without rows; either is fine as long as the
  // file matches.
  for (const auto& batch : want.batches) EXPECT_EQ(batch.num_rows(), 0);
  expect_file_holds(path, want);
  EXPECT_EQ(read_with_arrow_js(path)["schema"].size(), 4u);
}

TEST(SpoolWriter, DictionaryColumnsAreWrittenDecoded) {
  TempDir dir;
  const auto path = dir.path() / "3.arrow";
  auto schema = columnar::schema({columnar::field(
      "region", columnar::dictionary(columnar::int32(), columnar::utf8(), false))});
  SpoolWriter writer(path);
  // Each frame replaces the dictionary, which a file can't do: it keeps the values.
  for (const auto& values : {std::vector<std::string>{"eu", "us", "eu"}, std::vector<std::string>{"apac"}}) {
    // A new builder per frame starts its indices again at 0, so index 0 means `eu` in the first
    // frame and `apac` in the second. Copied index for index, one of them would resolve to the
    // wrong value.
    columnar::StringDictionaryBuilder builder;
    for (const auto& v : values) builder.append(v);
    auto batch = columnar::RecordBatch::make(schema, static_cast<std::int64_t>(values.size()), {builder.finish()});
    ASSERT_TRUE(batch) << batch.error().message;
    auto payload = columnar::ipc::write_stream(*batch);
    ASSERT_TRUE(payload);
    ASSERT_TRUE(writer.append(schema, *payload));
  }
  ASSERT_TRUE(writer.finish(schema));
  // The batches stay separate, and the reader gets plain strings in their original order, with the
  // repeated `eu` kept.
  auto js = read_with_arrow_js(path);
  ASSERT_EQ(js["batches"].size(), 2u);
  EXPECT_EQ(js["batches"][0]["columns"][0], nlohmann::json::parse(R"(["eu", "us", "eu"])"));
  EXPECT_EQ(js["batches"][1]["columns"][0], nlohmann::json::parse(R"(["apac"])"));
}

TEST(SpoolWriter, RejectsAStreamCutShort) {
  TempDir dir;
  SpoolWriter writer(dir.path() / "2.arrow");
  auto schema = columnar::schema({columnar::field("a", columnar::int64())});
  // Four 0xFF bytes are the continuation marker, which announces a four-byte length. Just one byte
  // follows, so the read at offset 4 fails before 64 can be taken as a length.
  const std::byte junk[] = {std::byte{0xFF}, std::byte{0xFF}, std::byte{0xFF}, std::byte{0xFF}, std::byte{64}};
  auto got = writer.append(schema, columnar::Buffer::copy_of(std::span<const std::byte>(junk)));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "the source sent a truncated Arrow stream");
}

}  // namespace
}  // namespace qel_core::run
