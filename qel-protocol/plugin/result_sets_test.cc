/*
 * Feeds frames built in memory to `ResultSets` and compares the batches, ends and errors that come
 * out. `Frames` plays the host and collects its bytes, `announce` makes the list of sets that goes
 * with them, and `rows_of` reduces a read to one number. The number of announced sets and the
 * frames have to agree, unless a test is about what happens when they don't. The last test leaves
 * the readers aside and checks the encoding and decoding of batches.
 */
#include "qel-protocol/plugin/result_sets.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "qel-protocol/plugin/channel.h"
#include "qel-protocol/tests/sample_data.h"

namespace qel_protocol::plugin {
namespace {

using msg::Request;

/// The frames a host would send, collected in memory.
class Frames {
 public:
  // `first_row` is where the sample rows start, so consecutive batches of one set can carry
  // consecutive rows: `batch(0, 2).batch(2, 3)` holds rows 0 to 4.
  Frames& batch(std::int64_t first_row, std::int64_t rows, int columns = 2) {
    auto payload = frame::encode_batch(testing::sample_batch(testing::sample_schema(columns), first_row, rows));
    EXPECT_TRUE(payload);
    EXPECT_TRUE(frame::write_arrow(writer_, payload->span()));
    return *this;
  }
  Frames& message(const Request& request) {
    EXPECT_TRUE(frame::write_json(writer_, request));
    return *this;
  }
  Frames& end() { return message(Request{Request::ResultSetEnd{}}); }
  // Reads the sink without flushing `writer_`, so it counts on each frame having been passed on
  // when it was written.
  std::string bytes() const { return sink_.bytes(); }

 private:
  // Declared before `writer_`, whose initializer takes it.
  io::MemorySink sink_;
  io::BufferedWriter writer_{sink_};
};

// Sets are named from 1: `announce(2)` gives S1 and S2.
std::vector<msg::ResultSetMeta> announce(int sets) {
  std::vector<msg::ResultSetMeta> metas;
  for (int i = 1; i <= sets; ++i) metas.push_back({fmt::format("S{}", i), "q", static_cast<std::uint64_t>(i), {}, {}});
  return metas;
}

/// Rows of the next batch, -1 at the end of the set.
std::int64_t rows_of(ResultSet& set) {
  auto batch = set.next_batch();
  EXPECT_TRUE(batch) << batch.error().message;
  // A failed read gives -1 too, but by then the check above has failed the test.
  return batch && *batch ? (*batch)->num_rows() : -1;
}

TEST(ResultSets, ReadsSetsBatchByBatch) {
  io::MemorySource source(Frames().batch(0, 2).batch(2, 3).end().batch(0, 1).end().bytes());
  Input input(source);
  ResultSets sets(input, announce(2));
  auto first = sets.next_set();
  // Two levels: the outer value says that reading worked, the inner one that there is a set.
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->meta.name, "S1");
  EXPECT_EQ((*first)->schema->num_fields(), 2);
  auto batch = (*first)->next_batch();
  ASSERT_TRUE(batch && *batch);
  EXPECT_TRUE((*batch)->equals(testing::sample_batch(testing::sample_schema(2), 0, 2)));
  EXPECT_EQ(rows_of(**first), 3);
  EXPECT_EQ(rows_of(**first), -1);
  EXPECT_EQ(rows_of(**first), -1);  // again, without reading
  auto second = sets.next_set();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(rows_of(**second), 1);
  EXPECT_EQ(rows_of(**second), -1);
  auto none = sets.next_set();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(ResultSets, NothingAnnouncedReadsNothing) {
  io::MemorySource source("");  // a read would fail with "core closed the connection"
  Input input(source);
  ResultSets sets(input, {});
  auto none = sets.next_set();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// A format that moves on before the end of a set must not get the rest of
// that set as the start of the next one.
TEST(ResultSets, NextSetSkipsWhatIsLeftOfThePreviousSet) {
  // The second set has three columns and 7 rows, so it can't be confused with the leftovers of the
  // first. Without the skip, S2 would start with the 3-row batch of two columns.
  io::MemorySource source(Frames().batch(0, 2).batch(2, 3).batch(5, 4).end().batch(100, 7, 3).end().bytes());
  Input input(source);
  ResultSets sets(input, announce(2));
  auto first = sets.next_set();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(rows_of(**first), 2);
  auto second = sets.next_set();
  ASSERT_TRUE(second && *second) << second.error().message;
  EXPECT_EQ((*second)->meta.name, "S2");
  EXPECT_EQ((*second)->schema->num_fields(), 3);
  EXPECT_EQ(rows_of(**second), 7);
  EXPECT_EQ(rows_of(**second), -1);
}

TEST(ResultSets, BatchWithOtherColumnsIsAnError) {
  // Two columns, then three: the first batch is still delivered, and the error comes with the
  // second.
  io::MemorySource source(Frames().batch(0, 2, 2).batch(2, 2, 3).end().bytes());
  Input input(source);
  ResultSets sets(input, announce(1));
  auto set = sets.next_set();
  ASSERT_TRUE(set && *set);
  EXPECT_EQ(rows_of(**set), 2);
  auto bad = (*set)->next_batch();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "a batch of result set `S1` has other columns than the set's first batch");
  auto again = (*set)->next_batch();  // the error sticks
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), bad.error());
}

TEST(ResultSets, RefusesMessagesInsideASet) {
  struct Case {
    std::string name;
    std::string bytes;
    // Empty when any message will do, as the text for a broken payload comes from the decoder.
    std::string want;
  };
  // In the hand-written frame the length 3 covers the type byte `A` and two payload bytes. The
  // literal is split after `\x03` because `A` is a hex digit and would join the escape; the
  // explicit size 7 keeps the leading zero bytes.
  const Case cases[] = {
      {"set starting with its end", Frames().end().bytes(),
       R"(expected an Arrow frame starting result set `S1`, got {"type":"result_set_end"})"},
      {"finish inside a set", Frames().batch(0, 1).message(Request{Request::Finish{}}).bytes(),
       "expected result data, got Finish"},
      {"a request that doesn't read", Frames().batch(0, 1).message(Request{Request::Check{"x"}}).bytes(),
       R"(expected result data, got Check { sql: "x" })"},
      {"input ends", Frames().batch(0, 1).bytes(), "core closed the connection"},
      {"payload that isn't Arrow", Frames().batch(0, 1).bytes() + std::string("\0\0\0\x03" "Axy", 7), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    io::MemorySource source(c.bytes);
    Input input(source);
    ResultSets sets(input, announce(1));
    auto set = sets.next_set();
    std::optional<result::Error> failure;
    if (!set) {
      failure = set.error();
    } else {
      // A case fails either when the set starts or in one of the reads after its single good
      // batch, so three reads are enough and a reader that misses the error can't loop on.
      for (int i = 0; i < 3 && !failure; ++i) {
        auto batch = (*set)->next_batch();
        if (!batch) failure = batch.error();
      }
    }
    ASSERT_TRUE(failure);
    if (!c.want.empty()) {
      EXPECT_EQ(failure->message, c.want);
    }
  }
  // A J frame that is no request: the reader's own text.
  io::MemorySource source(Frames().batch(0, 1).bytes() + std::string("\0\0\0\x11" R"(J{"type":"exec"})", 21));
  Input input(source);
  ResultSets sets(input, announce(1));
  auto set = sets.next_set();
  ASSERT_TRUE(set && *set);
  EXPECT_EQ(rows_of(**set), 1);
  auto bad = (*set)->next_batch();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("unknown variant `exec`")) << bad.error().message;
}

TEST(FrameBatches, RoundTripWithoutCopyingColumns) {
  const auto schema = testing::sample_schema(10);
  // With 0 rows there is still exactly one batch, an empty one.
  for (const std::int64_t rows : {0, 1, 1000}) {
    SCOPED_TRACE(rows);
    const auto batch = testing::sample_batch(schema, 0, rows);
    auto payload = frame::encode_batch(batch);
    ASSERT_TRUE(payload) << payload.error().message;
    auto back = frame::decode_batches(*payload);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_TRUE(back->schema->equals(*schema));
    ASSERT_EQ(back->batches.size(), 1u);
    EXPECT_TRUE(back->batches[0].equals(batch));
  }
  // Decoded values point into the frame's payload.
  io::MemorySource source(Frames().batch(0, 100, 1).bytes());
  io::BufferedReader reader(source);
  auto frame = frame::read_frame(reader);
  ASSERT_TRUE(frame);
  const auto& payload = std::get<frame::Frame::Arrow>(frame->value).payload;
  auto decoded = frame::decode_batches(payload);
  ASSERT_TRUE(decoded);
  // In Arrow's layout buffer 0 is the validity bitmap, so the values are looked for in buffer 1.
  // Had decoding copied them, the address would lie outside the payload.
  const auto* values = decoded->batches[0].column(0)->data()->buffers[1].data();
  EXPECT_GE(values, payload.data());
  EXPECT_LT(values, payload.data() + payload.size());
  // No bytes at all is an error, not a set without batches.
  EXPECT_FALSE(frame::decode_batches(columnar::Buffer()));
}

}  // namespace
}  // namespace qel_protocol::plugin
