/*
 * Checks that record batches survive the IPC stream and file formats, and that damaged input
 * doesn't crash the readers. Most tests build a batch with sample_batch, write it to memory or to
 * a file in a temporary directory, read it back and compare the columns. Stream tests expect
 * dictionary columns to come back as they were, while file tests decode the expected columns
 * first, since files hold plain values. The damage tests cut or flip bytes of a valid payload and
 * lean on the sanitizers to expose bad reads.
 */
#include "columnar/ipc.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "columnar/tests/sample_batch.h"

namespace columnar::ipc {
namespace {

using columnar::testing::sample_batch;

// A failed ASSERT leaves only this helper, so the calling test carries on. Schema and row count
// are compared first, which makes it sound to index the columns of both batches together below.
void expect_same(const RecordBatch& got, const RecordBatch& want) {
  ASSERT_TRUE(got.schema()->equals(*want.schema(), /*check_metadata=*/true));
  ASSERT_EQ(got.num_rows(), want.num_rows());
  for (int i = 0; i < want.num_columns(); ++i)
    EXPECT_TRUE(got.column(i)->equals(*want.column(i))) << "column " << want.column_name(i);
}

TEST(IpcStream, RoundTripsEveryTypeWholeSlicedAndEmpty) {
  const RecordBatch full = sample_batch(37);
  // At offset 8 the writer can use bitmaps as they are from byte 1, while offset 5 forces it to
  // shift them. The empty slice at row 30 still carries one offset entry for a string column,
  // which has to come out as 0.
  const struct {
    const char* name;
    RecordBatch batch;
  } cases[] = {
      {"whole", full},
      {"sliced at a byte boundary", full.slice(8, 20)},
      {"sliced off a byte boundary", full.slice(5, 23)},
      {"empty", full.slice(0, 0)},
      {"empty slice past the start", full.slice(30, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto payload = write_stream(c.batch);
    ASSERT_TRUE(payload) << payload.error().message;
    auto back = read_stream(*payload);
    ASSERT_TRUE(back) << back.error().message;
    ASSERT_EQ(back->batches.size(), 1u);
    expect_same(back->batches[0], c.batch);
    ASSERT_TRUE(back->batches[0].validate());
  }
}

TEST(IpcStream, KeepsMetadataAndSchemaOfAnEmptyStream) {
  auto s = schema({field("id", int64(), false, {{"comment", "the key"}})}, {{"origin", "test"}});
  io::BufferOutputStream out;
  auto writer = StreamWriter::open(out, s);
  // Opening the writer already sends the schema message, so closing it straight away gives a
  // complete stream of schema and end marker.
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->close());
  auto back = read_stream(out.finish());
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_TRUE(back->schema->equals(*s, /*check_metadata=*/true));
  EXPECT_TRUE(back->batches.empty());
}

TEST(IpcStream, WritesTheFixedLayout) {
  const RecordBatch batch = sample_batch(3);
  auto payload = write_stream(batch);
  ASSERT_TRUE(payload);
  const Buffer& p = *payload;
  // Continuation marker first, end-of-stream marker last.
  uint32_t words[2];
  // The words are copied out with memcpy because the bytes carry no promise of uint32_t alignment.
  std::memcpy(words, p.data(), 8);
  EXPECT_EQ(words[0], 0xFFFFFFFFu);
  // The 8 prefix bytes count towards the alignment and the schema message has no body. A metadata
  // length of 248, for example, puts the next message at 256, which is 4 times 64.
  EXPECT_EQ((8 + words[1]) % 64, 0u) << "the schema message leaves the next message 64-byte aligned";
  std::memcpy(words, p.data() + p.size() - 8, 8);
  EXPECT_EQ(words[0], 0xFFFFFFFFu);
  EXPECT_EQ(words[1], 0u);
}

TEST(IpcStream, AlignsFromWhereTheStreamStartsInItsSink) {
  // As in a protocol frame: a type byte, then the stream.
  const RecordBatch batch = sample_batch(5);
  io::BufferOutputStream out;
  const std::byte type_byte{'A'};
  ASSERT_TRUE(out.write({&type_byte, 1}));
  // The writer takes the sink's position here, 1, as the start of the stream, and counts its
  // padding from there rather than from the start of the sink.
  auto writer = StreamWriter::open(out, batch.schema());
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->write(batch));
  ASSERT_TRUE(writer->close());
  const Buffer framed = out.finish();
  uint32_t words[2];
  std::memcpy(words, framed.data() + 1, 8);
  EXPECT_EQ((8 + words[1]) % 64, 0u);
  auto payload = write_stream(batch);
  ASSERT_TRUE(payload);
  // Without the type byte the bytes must equal a stream written at position 0, so nothing in the
  // output may depend on where the sink stood.
  EXPECT_TRUE(framed.slice(1).equals(*payload));
}

TEST(IpcStream, ReadsManyBatchesReplacedDictionariesAndNoEndMarker) {
  const RecordBatch full = sample_batch(40);
  io::BufferOutputStream out;
  auto writer = StreamWriter::open(out, full.schema());
  ASSERT_TRUE(writer);
  // A second batch built separately carries a different dictionary.
  const RecordBatch other = sample_batch(7);
  ASSERT_TRUE(writer->write(full.slice(0, 10)));
  ASSERT_TRUE(writer->write(other));
  // The writer remembers only the last dictionary sent for a column, so going back to the first
  // batch's dictionary makes it send that one again.
  ASSERT_TRUE(writer->write(full.slice(10, 30)));
  Buffer unterminated = out.finish();  // no close(): no end-of-stream marker
  auto back = read_stream(unterminated);
  ASSERT_TRUE(back) << back.error().message;
  // Input that stops at a message boundary counts as a finished stream, so all three batches are
  // expected without the marker.
  ASSERT_EQ(back->batches.size(), 3u);
  expect_same(back->batches[0], full.slice(0, 10));
  expect_same(back->batches[1], other);
  expect_same(back->batches[2], full.slice(10, 30));
}

TEST(IpcStream, ReadsLegacyFraming) {
  // Older writers start each message with its metadata length alone; drop
  // the continuation marker of every message to get that form (which also
  // leaves the metadata and body misaligned, so the reader must copy).
  const RecordBatch batch = sample_batch(9);
  io::BufferOutputStream out;
  auto writer = StreamWriter::open(out, batch.schema());
  ASSERT_TRUE(writer);
  // The positions mark the start of the stream, the end of the schema message, the end of the
  // batch write and the end of the stream.
  std::vector<int64_t> starts = {0, out.position()};
  ASSERT_TRUE(writer->write(batch));
  starts.push_back(out.position());
  ASSERT_TRUE(writer->close());
  starts.push_back(out.position());
  const Buffer modern = out.finish();
  std::vector<std::byte> legacy;
  // Copies each stretch between two positions without its first 4 bytes. The 8-byte end marker
  // shrinks to a zero length word, which ends a stream in the older form too.
  for (std::size_t m = 0; m + 1 < starts.size(); ++m)
    legacy.insert(legacy.end(), modern.data() + starts[m] + 4, modern.data() + starts[m + 1]);
  auto back = read_stream(Buffer::wrap(std::move(legacy)));
  ASSERT_TRUE(back) << back.error().message;
  ASSERT_EQ(back->batches.size(), 1u);
  expect_same(back->batches[0], batch);
}

TEST(IpcStream, ReadsIncrementallyFromAByteSource) {
  const RecordBatch batch = sample_batch(25);
  auto payload = write_stream(batch);
  ASSERT_TRUE(payload);
  io::BufferInputStream in(*payload);
  auto reader = StreamReader::open(in);
  ASSERT_TRUE(reader) << reader.error().message;
  auto first = reader->next();
  // There are two layers to check: whether the read worked, and whether it produced a batch.
  ASSERT_TRUE(first && *first);
  expect_same(**first, batch);
  auto end = reader->next();
  // The end of the stream is a successful result that holds no batch, not an error.
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST(IpcStream, ReferencesThePayloadWithoutCopying) {
  const RecordBatch batch = sample_batch(64);
  auto payload = write_stream(batch);
  ASSERT_TRUE(payload);
  auto back = read_stream(*payload);
  ASSERT_TRUE(back);
  const std::byte* begin = payload->data();
  const std::byte* end = begin + payload->size();
  for (const auto& column : back->batches[0].columns())
    for (const auto& b : column->data()->buffers)
      if (!b.empty()) {
        EXPECT_TRUE(b.data() >= begin && b.data() < end) << column->type()->to_string();
      }
}

TEST(IpcStream, RejectsTruncatedAndCorruptInput) {
  auto payload = write_stream(sample_batch(11));
  ASSERT_TRUE(payload);
  const Buffer& p = *payload;
  // Every cut before the end marker either fails or yields fewer batches;
  // none may crash or read out of bounds (checked under the sanitizers).
  for (std::size_t n = 0; n + 8 < p.size(); ++n) {
    // Each cut gets its own copy, since a view into the full payload would hide a read past the
    // cut.
    auto back = read_stream(Buffer::copy_of(p.span().first(n)));
    if (back) {
      EXPECT_TRUE(back->batches.empty()) << "cut at " << n;
    }
  }
  // Flipping bytes anywhere must not crash either.
  for (std::size_t at = 0; at < p.size(); at += 3) {
    std::vector<std::byte> bytes(p.span().begin(), p.span().end());
    bytes[at] ^= std::byte{0x5A};
    (void)read_stream(Buffer::wrap(std::move(bytes)));
  }
}

TEST(IpcStream, ErrorMessagesSayWhatIsWrong) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* message;
  };
  // Messages are compared word for word, so a change of wording in the reader has to be made here
  // as well. Lengths are little-endian: 0x10, 0, 0, 0 announces 16 bytes of metadata, of which
  // only 2 follow.
  const Case cases[] = {
      {"empty", {}, "IPC stream is empty: no schema message"},
      {"end marker only", {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, "IPC stream is empty: no schema message"},
      {"cut length", {0xFF, 0xFF, 0xFF, 0xFF, 0x10}, "IPC stream ends inside a message length"},
      {"metadata past the end", {0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0, 0, 0, 1, 2},
       "IPC message metadata of 16 bytes runs past the end of the input"},
      {"garbage metadata", {0xFF, 0xFF, 0xFF, 0xFF, 8, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8},
       "invalid IPC message metadata"},
      {"a file", {'A', 'R', 'R', 'O', 'W', '1', 0, 0}, "input is an Arrow IPC file, not a stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto back = read_stream(Buffer::copy_of(std::as_bytes(std::span(c.bytes))));
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error().message, c.message);
  }
}

// Inputs the fuzzer once crashed on; each must now read as an error or
// as data, under the sanitizers too.
TEST(IpcInput, FuzzFindingsReadWithoutCrashing) {
  const std::filesystem::path dir = std::filesystem::path(QEL_SOURCE_DIR) / "libs/columnar/testdata/fuzz";
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    SCOPED_TRACE(entry.path().filename().string());
    auto bytes = Buffer::map_file(entry.path().string());
    ASSERT_TRUE(bytes);
    (void)read_stream(*bytes);
    // Each input goes through both readers, whichever format it came from, and batches are read as
    // well because opening a file doesn't prove that they can be.
    if (auto file = FileReader::open(*bytes))
      for (int i = 0; i < file->num_record_batches(); ++i) (void)file->read_record_batch(i);
    ++seen;
  }
  // Keeps the test from passing without having read anything when the directory is empty.
  EXPECT_GT(seen, 0);
}

// Gives each test a new directory of its own, so tests can use the same file names without
// meeting. The file tests use it under the alias IpcFile, which also becomes their suite name.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/columnar_test_XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const char* name) const { return (dir_ / name).string(); }
  std::filesystem::path dir_;
};

using IpcFile = TempDir;

TEST_F(IpcFile, WritesBatchByBatchAndReadsAtRandom) {
  const RecordBatch full = sample_batch(50);
  auto writer = FileWriter::create(path("a.arrow"), full.schema());
  ASSERT_TRUE(writer) << writer.error().message;
  // The 17, 0 and 33 rows add up to the 50 of the full batch. The empty part sits in the middle to
  // show that it keeps an index of its own.
  const RecordBatch parts[] = {full.slice(0, 17), full.slice(17, 0), full.slice(17, 33)};
  for (const auto& part : parts) ASSERT_TRUE(writer->write(part));
  ASSERT_TRUE(writer->close());

  auto reader = FileReader::open_path(path("a.arrow"));
  ASSERT_TRUE(reader) << reader.error().message;
  ASSERT_EQ(reader->num_record_batches(), 3);
  // Dictionary columns are stored decoded: same values, the value type.
  const SchemaPtr& stored = reader->schema();
  const int dict = stored->field_index("dict");
  EXPECT_EQ(stored->field(dict)->type()->to_string(), "Utf8");
  // Going backwards shows that a read doesn't depend on the batches before it having been read.
  for (int i = 2; i >= 0; --i) {
    auto batch = reader->read_record_batch(i);
    ASSERT_TRUE(batch) << batch.error().message;
    ASSERT_EQ(batch->num_rows(), parts[i].num_rows());
    for (int c = 0; c < batch->num_columns(); ++c) {
      const auto& want = parts[i].column(c);
      // Decodes the expected column, because the stored one has the value type and would not equal
      // a dictionary array.
      const ArrayPtr plain = want->type_id() == TypeId::Dictionary
                                 ? static_cast<const DictionaryArray&>(*want).decode()
                                 : want;
      EXPECT_TRUE(batch->column(c)->equals(*plain)) << parts[i].column_name(c);
    }
  }
  EXPECT_FALSE(reader->read_record_batch(3));
}

TEST_F(IpcFile, StoredStreamsReadAsTheirBatches) {
  const RecordBatch full = sample_batch(50);
  auto writer = FileWriter::create(path("s.arrow"), full.schema());
  ASSERT_TRUE(writer) << writer.error().message;
  const RecordBatch parts[] = {full.slice(0, 20), full.slice(20, 0), full.slice(20, 30)};
  for (const auto& part : parts) ASSERT_TRUE(writer->write(part));
  ASSERT_TRUE(writer->close());

  auto reader = FileReader::open_path(path("s.arrow"));
  ASSERT_TRUE(reader) << reader.error().message;
  for (int i = 0; i < 3; ++i) {
    auto pieces = reader->stored_stream(i);
    ASSERT_TRUE(pieces) << pieces.error().message;
    std::vector<std::byte> stream;
    // The pieces have to be joined in the order given to form the stream.
    for (const auto& piece : *pieces) stream.insert(stream.end(), piece.begin(), piece.end());
    // The bytes as stored are one complete stream of that batch alone.
    auto back = read_stream(Buffer::copy_of(stream));
    ASSERT_TRUE(back) << back.error().message;
    ASSERT_EQ(back->batches.size(), 1u);
    auto stored = reader->read_record_batch(i);
    ASSERT_TRUE(stored);
    // The comparison is with the reader's schema, not the one passed to the writer, because
    // dictionary fields were stored as their value type.
    EXPECT_TRUE(back->schema->equals(*reader->schema()));
    ASSERT_EQ(back->batches[0].num_rows(), parts[i].num_rows());
    for (int c = 0; c < stored->num_columns(); ++c) {
      EXPECT_TRUE(back->batches[0].column(c)->equals(*stored->column(c))) << parts[i].column_name(c);
    }
  }
  EXPECT_FALSE(reader->stored_stream(3));
  EXPECT_FALSE(reader->stored_stream(-1));
}

TEST_F(IpcFile, ReleasedBatchesStillReadTheSameBytes) {
  // With 20,000 rows even a 4-byte column fills 80,000 bytes, so a batch covers whole pages that
  // can be released.
  const RecordBatch big = sample_batch(20000);
  auto writer = FileWriter::create(path("big.arrow"), big.schema());
  ASSERT_TRUE(writer) << writer.error().message;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(writer->write(big));
  ASSERT_TRUE(writer->close());

  auto reader = FileReader::open_path(path("big.arrow"));
  ASSERT_TRUE(reader) << reader.error().message;
  auto first = reader->read_record_batch(0);
  ASSERT_TRUE(first) << first.error().message;
  // Batch 0 is released while first still points into it, and batch 2 before it has been read at
  // all; both must work afterwards.
  for (int i = 0; i < 3; ++i) reader->release_record_batch(i);
  reader->release_record_batch(7);  // out of range: nothing to do
  // The arrays point into released pages, which fault back in from the file.
  for (int c = 0; c < first->num_columns(); ++c) {
    const auto& want = big.column(c);
    const ArrayPtr plain =
        want->type_id() == TypeId::Dictionary ? static_cast<const DictionaryArray&>(*want).decode() : want;
    EXPECT_TRUE(first->column(c)->equals(*plain)) << big.column_name(c);
  }
  auto last = reader->read_record_batch(2);
  ASSERT_TRUE(last) << last.error().message;
  EXPECT_EQ(last->num_rows(), 20000);
}

TEST_F(IpcFile, KeepsTheSchemaWithoutBatches) {
  // Precision and scale are part of the type, so the comparison below fails if either is lost.
  auto s = schema({field("x", decimal128(10, 2))});
  auto writer = FileWriter::create(path("empty.arrow"), s);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->close());
  auto reader = FileReader::open_path(path("empty.arrow"));
  ASSERT_TRUE(reader) << reader.error().message;
  EXPECT_TRUE(reader->schema()->equals(*s));
  EXPECT_EQ(reader->num_record_batches(), 0);
}

TEST_F(IpcFile, RejectsTruncatedAndCorruptFiles) {
  const RecordBatch batch = sample_batch(13);
  io::BufferOutputStream out;
  auto writer = FileWriter::open(out, batch.schema());
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->write(batch));
  ASSERT_TRUE(writer->close());
  const Buffer file = out.finish();
  // Unlike a stream, which may stop between messages, a file needs the footer at its end, so every
  // cut must fail to open.
  for (std::size_t n = 0; n < file.size(); n += 5)
    EXPECT_FALSE(FileReader::open(Buffer::copy_of(file.span().first(n)))) << "cut at " << n;
  for (std::size_t at = 0; at < file.size(); at += 3) {
    std::vector<std::byte> bytes(file.span().begin(), file.span().end());
    bytes[at] ^= std::byte{0xA5};
    auto reader = FileReader::open(Buffer::wrap(std::move(bytes)));
    // Damage in a batch may not show when the file is opened, so each batch is read too.
    if (reader)
      for (int i = 0; i < reader->num_record_batches(); ++i) (void)reader->read_record_batch(i);
  }
  auto none = FileReader::open_path(path("missing.arrow"));
  ASSERT_FALSE(none);
  // The error has to name the path, so that a caller can tell which file was missing.
  EXPECT_NE(none.error().message.find("missing.arrow"), std::string::npos);
}

}  // namespace
}  // namespace columnar::ipc
