// Interoperability with the Apache Arrow JavaScript library, the reference
// reader and writer: everything we write it must read back value for value,
// and everything it writes we must read.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "columnar/ipc.h"
#include "columnar/tests/sample_batch.h"
#include "testsupport/command.h"

namespace columnar::ipc {
namespace {

using nlohmann::ordered_json;

// Runs the oracle script; returns its standard output, or fails the test.
std::string run_oracle(const std::string& args) {
  const std::string root = QEL_SOURCE_DIR;
  // The paths are quoted for the shell, but `args` isn't, so that "read <path>" reaches the script
  // as two arguments.
  const std::string command =
      fmt::format("NODE_PATH='{0}/.tools/node/node_modules' node '{0}/libs/columnar/tests/arrow_js_oracle.cjs' {1}",
                  root, args);
  const auto run = testsupport::run_command(command);
  if (!run.started) return {};
  const int status = run.status;
  // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that returns a
  // value. The exit status is looked at only after WIFEXITED, since a process killed by a signal
  // has none.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << command << " failed; run scripts/setup to install the Arrow JS library";
  return run.out;
}

std::string hex(std::string_view bytes) {
  std::string out;
  // Iterating as unsigned char keeps bytes from 0x80 up from turning into negative numbers: the
  // bytes 0A FF give "0aff".
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// Integers become strings because a JavaScript number is a double, which is exact only up to 2^53;
// a larger 64-bit value would be rounded and the comparison would lose its point. Nulls become
// JSON null for every type, before the type is looked at.
ordered_json value_text(const Array& array, int64_t i) {
  if (array.is_null(i)) return nullptr;
  switch (array.type_id()) {
    case TypeId::Null: return nullptr;
    case TypeId::Boolean: return static_cast<const BooleanArray&>(array).value(i);
    case TypeId::Int8: return std::to_string(static_cast<const Int8Array&>(array).value(i));
    case TypeId::Int16: return std::to_string(static_cast<const Int16Array&>(array).value(i));
    // These types share 32-bit storage, so one array class reads all three and the raw count is
    // compared, not a formatted date or time.
    case TypeId::Int32:
    case TypeId::Date32:
    case TypeId::Time32: return std::to_string(static_cast<const Int32Array&>(array).value(i));
    case TypeId::Int64:
    case TypeId::Date64:
    case TypeId::Time64:
    case TypeId::Timestamp: return std::to_string(static_cast<const Int64Array&>(array).value(i));
    case TypeId::UInt8: return std::to_string(static_cast<const UInt8Array&>(array).value(i));
    case TypeId::UInt16: return std::to_string(static_cast<const UInt16Array&>(array).value(i));
    case TypeId::UInt32: return std::to_string(static_cast<const UInt32Array&>(array).value(i));
    case TypeId::UInt64: return std::to_string(static_cast<const UInt64Array&>(array).value(i));
    case TypeId::Float32:
      // Widened before formatting, because JavaScript holds a float32 value as a double as well.
      // The float nearest to 0.1 prints as 0.10000000149011612 this way, while formatting the
      // float itself would give 0.1.
      return fmt::format("{}", static_cast<double>(static_cast<const FloatArray&>(array).value(i)));
    case TypeId::Float64: return fmt::format("{}", static_cast<const DoubleArray&>(array).value(i));
    case TypeId::Utf8: return std::string(static_cast<const StringArray&>(array).value(i));
    case TypeId::LargeUtf8: return std::string(static_cast<const LargeStringArray&>(array).value(i));
    case TypeId::Binary: return hex(static_cast<const BinaryArray&>(array).value(i));
    case TypeId::LargeBinary: return hex(static_cast<const LargeBinaryArray&>(array).value(i));
    case TypeId::Decimal128: return static_cast<const Decimal128Array&>(array).value(i).to_string();
    case TypeId::Dictionary: {
      const auto& dict = static_cast<const DictionaryArray&>(array);
      // Prints the value behind the index and not the index. Two arrays with differently ordered
      // dictionaries, or a plain string column with the same contents, therefore come out alike,
      // which the dictionary tests depend on. The recursion also covers a null entry inside the
      // dictionary.
      return value_text(*dict.dictionary(), dict.value_index(i));
    }
    case TypeId::Float16: return std::to_string(static_cast<const HalfFloatArray&>(array).value(i));
    case TypeId::Duration: return std::to_string(static_cast<const DurationArray&>(array).value(i));
    case TypeId::Interval:
      // Year-month intervals are a single number, while the other units are read as fixed-width
      // bytes and compared in hex.
      if (array.type()->interval_unit() == IntervalUnit::YearMonth)
        return std::to_string(static_cast<const MonthIntervalArray&>(array).value(i));
      return hex(static_cast<const FixedSizeBinaryArray&>(array).value(i));
    case TypeId::FixedSizeBinary: return hex(static_cast<const FixedSizeBinaryArray&>(array).value(i));
    case TypeId::Decimal256: return static_cast<const Decimal256Array&>(array).format_value(i);
  }
  // Reached only by a type id without a case above. The switch has no default, so compilers can
  // warn when a new type is missing from it.
  return "?";
}

// The canonical form the oracle prints (see arrow_js_oracle.cjs).
ordered_json describe(const Schema& schema, const std::vector<RecordBatch>& batches) {
  // ordered_json keeps members in insertion order and compares them in that order, so the keys
  // must be added in the order the oracle prints them.
  ordered_json out;
  out["schema"] = ordered_json::array();
  // The schema is passed apart from the batches because they may differ: ReadsOurFiles passes the
  // file's decoded schema together with batches that still hold dictionary columns.
  for (const auto& f : schema.fields())
    out["schema"].push_back({{"name", f->name()}, {"type", f->type()->to_string()}, {"nullable", f->nullable()}});
  out["batches"] = ordered_json::array();
  for (const auto& batch : batches) {
    ordered_json columns = ordered_json::array();
    for (const auto& column : batch.columns()) {
      ordered_json values = ordered_json::array();
      // Goes by the column's own length, so a slice contributes only its own rows, and an empty
      // batch gives an empty list per column.
      for (int64_t i = 0; i < column->length(); ++i) values.push_back(value_text(*column, i));
      columns.push_back(std::move(values));
    }
    out["batches"].push_back({{"rows", batch.num_rows()}, {"columns", std::move(columns)}});
  }
  return out;
}

void expect_same_json(const ordered_json& got, const ordered_json& want) {
  // The shape is checked with ASSERT first, because the loops index `got` by the sizes of `want`,
  // and indexing a const JSON value out of range is undefined. Column values use EXPECT, so a
  // single run reports all the columns that differ. A failed ASSERT leaves this helper, not the
  // calling test.
  ASSERT_EQ(got["schema"], want["schema"]);
  ASSERT_EQ(got["batches"].size(), want["batches"].size());
  for (std::size_t b = 0; b < want["batches"].size(); ++b) {
    ASSERT_EQ(got["batches"][b]["rows"], want["batches"][b]["rows"]) << "batch " << b;
    for (std::size_t c = 0; c < want["schema"].size(); ++c)
      EXPECT_EQ(got["batches"][b]["columns"][c], want["batches"][b]["columns"][c])
          << "batch " << b << " column " << want["schema"][c]["name"];
  }
}

// The same values through another dictionary (blue, red, green), which the
// stream writer must send as a replacement.
RecordBatch with_reordered_dictionary(const RecordBatch& batch) {
  const int at = batch.schema()->field_index("dict");
  Int32Builder indices;
  for (int64_t i = 0; i < batch.num_rows(); ++i)
    testing::sample_null(i) ? indices.append_null() : indices.append(static_cast<int32_t>((i % 3 + 1) % 3));
  StringBuilder values;
  for (const char* v : {"blue", "red", "green"}) values.append(v);
  auto columns = batch.columns();
  columns[at] = *DictionaryArray::make(batch.schema()->field(at)->type(), indices.finish(), values.finish());
  // The schema is reused unchanged, since a dictionary type describes indices and values but not
  // the contents. The writers therefore accept this batch next to the others.
  return *RecordBatch::make(batch.schema(), batch.num_rows(), std::move(columns));
}

class ArrowJs : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place. Each test gets its own
    // directory, so equal file names can't collide between tests.
    char name[] = "/tmp/columnar_interop_XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const char* name) const { return (dir_ / name).string(); }

  // Whole, empty and sliced (on and off byte boundaries) batches.
  static std::vector<RecordBatch> sample_batches() {
    const RecordBatch whole = testing::sample_batch(37);
    // Rows 5 to 24 start in the middle of a validity byte, while rows 16 to 36 start exactly at
    // the third byte. The empty slice checks that a batch without rows still keeps its schema and
    // its place in the sequence.
    return {whole, whole.slice(0, 0), whole.slice(5, 20), whole.slice(16, 21)};
  }

  std::filesystem::path dir_;
};

TEST_F(ArrowJs, ReadsOurStreams) {
  auto batches = sample_batches();
  // Comes last, after batches that used the original dictionary, so the stream has to change a
  // dictionary it has already sent.
  batches.push_back(with_reordered_dictionary(testing::sample_batch(7)));
  auto out = io::FileOutputStream::open(path("ours.arrows"));
  ASSERT_TRUE(out);
  auto writer = StreamWriter::open(**out, batches[0].schema());
  ASSERT_TRUE(writer);
  for (const auto& b : batches) ASSERT_TRUE(writer->write(b));
  // The writer is closed before its stream: its closing bytes still have to go through the open
  // file, and the file has to be complete before another process reads it.
  ASSERT_TRUE(writer->close());
  ASSERT_TRUE((*out)->close());
  const auto got = ordered_json::parse(run_oracle("read " + path("ours.arrows")));
  expect_same_json(got, describe(*batches[0].schema(), batches));
}

TEST_F(ArrowJs, ReadsOurOneBatchPayloads) {
  for (const auto& batch : sample_batches()) {
    // The row count (37, 0, 20 or 21) shows which of the four batches a failure belongs to.
    SCOPED_TRACE(batch.num_rows());
    auto payload = write_stream(batch);
    // Each payload has to be a complete stream by itself, with its own schema and dictionaries.
    // The sliced batches thus go out here with nothing sent before them.
    ASSERT_TRUE(payload);
    auto out = io::FileOutputStream::open(path("one.arrows"));
    ASSERT_TRUE(out);
    ASSERT_TRUE((*out)->write(payload->span()));
    ASSERT_TRUE((*out)->close());
    const auto got = ordered_json::parse(run_oracle("read " + path("one.arrows")));
    expect_same_json(got, describe(*batch.schema(), {batch}));
  }
}

TEST_F(ArrowJs, ReadsOurFiles) {
  auto batches = sample_batches();
  // A changed dictionary is no special case in a file, because the columns are decoded before they
  // are written.
  batches.push_back(with_reordered_dictionary(testing::sample_batch(7)));
  auto writer = FileWriter::create(path("ours.arrow"), batches[0].schema());
  ASSERT_TRUE(writer);
  for (const auto& b : batches) ASSERT_TRUE(writer->write(b));
  // Closing writes the footer and closes the file that create() opened. The writer object keeps
  // its state, so file_schema() can still be called afterwards.
  ASSERT_TRUE(writer->close());
  const auto got = ordered_json::parse(run_oracle("read " + path("ours.arrow")));
  // Dictionary columns are stored decoded: the file's schema says Utf8.
  expect_same_json(got, describe(*writer->file_schema(), batches));
}

TEST_F(ArrowJs, WritesStreamsWeRead) {
  // One run does two things: the script writes the file and prints what it put there, and that
  // output is the expected value.
  const auto want = ordered_json::parse(run_oracle("write stream " + path("js.arrows")));
  auto bytes = Buffer::map_file(path("js.arrows"));
  ASSERT_TRUE(bytes);
  // Passes a copy of the Buffer handle, so `bytes` is still there for the second, incremental
  // read.
  auto back = read_stream(*bytes);
  ASSERT_TRUE(back) << back.error().message;
  expect_same_json(describe(*back->schema, back->batches), want);
  // Incremental reading from a byte source gives the same.
  io::BufferInputStream in(*bytes);
  // Opening from an input stream picks the other message source, which can only read forward, so
  // both framing readers are tested on the same bytes.
  auto reader = StreamReader::open(in);
  ASSERT_TRUE(reader) << reader.error().message;
  std::vector<RecordBatch> batches;
  for (;;) {
    // There are three outcomes: an error, an empty optional at the end of the stream, or a batch.
    // Testing only the outer result would make the loop run on past the end.
    auto next = reader->next();
    ASSERT_TRUE(next) << next.error().message;
    if (!*next) break;
    batches.push_back(**next);
  }
  expect_same_json(describe(*reader->schema(), batches), want);
}

TEST_F(ArrowJs, WritesFilesWeRead) {
  const auto want = ordered_json::parse(run_oracle("write file " + path("js.arrow")));
  auto reader = FileReader::open_path(path("js.arrow"));
  ASSERT_TRUE(reader) << reader.error().message;
  std::vector<RecordBatch> batches;
  // Goes through the footer's list of blocks and not through the message sequence, so the block
  // positions written by the other library are tested too.
  for (int i = 0; i < reader->num_record_batches(); ++i) {
    auto batch = reader->read_record_batch(i);
    ASSERT_TRUE(batch) << batch.error().message;
    batches.push_back(*batch);
  }
  expect_same_json(describe(*reader->schema(), batches), want);
}

}  // namespace
}  // namespace columnar::ipc
