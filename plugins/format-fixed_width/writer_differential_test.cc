// The writer on one thread and on several, with batches cut into pieces of
// a few rows: random batches of every kind of column, with nulls, long
// texts, line breaks, characters windows-1252 lacks and timestamps with
// fractions, under layouts that fit every value and layouts that fail
// part-way. Each road must write the same bytes, fail with the same message
// at the same row and give the same warnings in the same order.
#include <cstdlib>
#include <random>

#include <gtest/gtest.h>

#include "columnar/builder.h"
#include "plugins/format-fixed_width/writer.h"
#include "testsupport/no_threads.h"
#include "testsupport/temp_dir.h"

namespace qel_format_fixed_width {
namespace {

using columnar::RecordBatch;
using qel_protocol::Json;

// Builds one batch whose content depends only on the generator's state and `rows`, because every
// value is a plain draw reduced by modulo. The order of the draws matters: adding or moving one
// changes every later value and batch.
RecordBatch random_batch(std::mt19937_64& random, int64_t rows) {
  const auto below = [&](uint64_t n) { return random() % n; };
  // The mix holds two-byte UTF-8 characters that windows-1252 has as one byte, one that it lacks,
  // and a line break, so both encodings and both line break settings meet text that matters to
  // them.
  static const char* pieces[] = {"a", "Zo\u00eb", " ", "\u4e2d", "\n", "1", "long text ", "\u00e9t\u00e9", "-"};
  auto schema = columnar::schema({
      columnar::field("id", columnar::int64()),
      columnar::field("name", columnar::utf8()),
      columnar::field("note", columnar::large_utf8()),
      columnar::field("amount", columnar::decimal128(12, 2)),
      columnar::field("ratio", columnar::float64()),
      columnar::field("day", columnar::date32()),
      columnar::field("at", columnar::timestamp(columnar::TimeUnit::Microsecond)),
      columnar::field("seen", columnar::timestamp(columnar::TimeUnit::Millisecond, "Europe/Berlin")),
      columnar::field("flag", columnar::boolean()),
  });
  columnar::Int64Builder id;
  columnar::StringBuilder name;
  columnar::LargeStringBuilder note;
  columnar::Decimal128Builder amount(schema->field(3)->type());
  columnar::DoubleBuilder ratio;
  columnar::Date32Builder day;
  columnar::TimestampBuilder at(schema->field(6)->type());
  columnar::TimestampBuilder seen(schema->field(7)->type());
  columnar::BooleanBuilder flag;
  // Joins 0 to `most` pieces. Zero pieces give an empty text, which is not a null. The longest
  // piece has 10 characters, so a name reaches 30 and a note 10.
  const auto text = [&](std::size_t most) {
    std::string value;
    for (std::size_t n = below(most + 1); n > 0; --n) value += pieces[below(std::size(pieces))];
    return value;
  };
  for (int64_t r = 0; r < rows; ++r) {
    // One draw decides for the whole row: about one row in ten has nulls in every column but `id`.
    const bool null = below(10) == 0;
    // Ranges from -1000 to 1998999, so a negative id turns up about once in 2000 rows.
    id.append(static_cast<int64_t>(below(2000000)) - 1000);
    null ? name.append_null() : name.append(text(3));
    null ? note.append_null() : note.append(text(1));
    // The draw is the unscaled number: at scale 2 it spans -10000000.00 to 9999999.99, well inside
    // 12 digits.
    null ? amount.append_null() : amount.append(columnar::Decimal128(static_cast<int64_t>(below(2000000000)) - 1000000000));
    // Dividing by 7 mostly gives endless fractions, so a layout with fixed decimals has to round.
    null ? ratio.append_null() : ratio.append(static_cast<double>(static_cast<int64_t>(below(2000000)) - 1000000) / 7);
    null ? day.append_null() : day.append(static_cast<int32_t>(below(40000)));
    // Whole seconds mostly: the first fraction warns.
    null ? at.append_null() : at.append(static_cast<int64_t>(below(2000000000)) * 1000000 + (below(50) ? 0 : 250));
    null ? seen.append_null() : seen.append(static_cast<int64_t>(below(2000000000)) * 1000 + (below(30) ? 0 : 7));
    null ? flag.append_null() : flag.append(below(2) == 0);
  }
  // The arrays must stand in the order of the schema's fields, since they are matched by position.
  return *RecordBatch::make(schema, rows,
                            {id.finish(), name.finish(), note.finish(), amount.finish(), ratio.finish(), day.finish(),
                             at.finish(), seen.finish(), flag.finish()});
}

// All that a caller can observe of one run. `error` is empty when the write finished; the
// defaulted comparison covers all three members.
struct Written {
  std::string bytes;
  std::optional<std::string> error;
  std::vector<std::string> warnings;
  bool operator==(const Written&) const = default;
};

// Runs one write and collects its outcome. `batches` must not be empty, as the layout is bound to
// the first one's schema. A layout that doesn't bind returns its message with no bytes, before the
// file is written.
Written write(const std::string& path, const char* layout, const Settings& settings,
              const std::vector<RecordBatch>& batches, in_order::Sharing sharing) {
  auto bound = bind(*columns(Json::parse(layout)), *batches.front().schema());
  if (!bound) return {{}, bound.error().message, {}};
  std::size_t next = 0;
  Written got;
  auto done = write_file(
      path, settings, *bound,
      [&]() -> result::Result<std::optional<RecordBatch>> {
        // An empty optional ends the input; until then each call hands out the next batch in
        // order.
        if (next == batches.size()) return std::nullopt;
        return batches[next++];
      },
      got.warnings, sharing);
  // The file is read after a failure too, so that what was written before the failing row is
  // compared as well.
  if (!done) got.error = done.error().message;
  got.bytes = testsupport::read_file(path);
  return got;
}

TEST(WriterDifferential, SeveralThreadsWriteWhatOneWrites) {
  testsupport::TempDir dir;
  // A fixed seed gives the same batches on each run, so a failure can be repeated.
  std::mt19937_64 random(20261218);
  std::vector<RecordBatch> batches;
  // The row count is drawn before the batch's own values and lies between 1 and 400, so no batch
  // is empty.
  for (int i = 0; i < 8; ++i) batches.push_back(random_batch(random, 1 + static_cast<int64_t>(random() % 400)));

  // Every value fits; text is cut; then layouts that fail on a row part-way.
  const char* fits = R"j([
    {"name": "id", "picture": "S9(10)"}, {"name": "name", "width": 24, "truncate": true},
    {"name": "note", "picture": "X(12)", "truncate": true, "null_fill": "*"},
    {"name": "amount", "picture": "S9(10)V99", "sign": "trailing"}, {"name": "ratio", "width": 18, "decimals": 4},
    {"name": "day", "width": 10}, {"name": "at", "width": 19}, {"name": "seen", "width": 25},
    {"name": "flag", "width": 5, "align": "right"}])j";
  // Without `truncate`, a name longer than 12 characters doesn't fit, and three pieces can reach
  // 30.
  const char* narrow_text = R"j([{"name": "id", "width": 8}, {"name": "name", "width": 12}])j";
  const char* unsigned_id = R"j([{"name": "name", "width": 40}, {"name": "id", "picture": "9(8)"}])j";
  const char* dated = R"j([{"name": "at", "width": 30, "date_format": "%d.%m.%Y %H:%M:%S%.3f"},
                           {"name": "day", "width": 12, "date_format": "%Y%m%d"}])j";
  int failures_after_rows = 0;
  int successes = 0;
  for (const char* layout : {fits, narrow_text, unsigned_id, dated}) {
    for (const auto encoding : {encoding::Encoding::Utf8, encoding::Encoding::Windows1252}) {
      for (const auto line_breaks : {LineBreaks::Error, LineBreaks::Replace}) {
        // The header is drawn once per combination, outside the loop over sharings, so the runs
        // compared below agree on it.
        const Settings settings{.header = random() % 2 == 0, .line_ending = "\r\n", .encoding = encoding,
                                .line_breaks = line_breaks};
        SCOPED_TRACE(fmt::format("layout {} encoding {} line breaks {}", layout, encoding::name(encoding),
                                 line_breaks == LineBreaks::Error ? "error" : "replace"));
        std::optional<Written> one;
        // The first sharing, one worker with pieces of 1 GiB, gives the reference; the other two
        // are compared with it.
        for (const in_order::Sharing sharing :
             {in_order::Sharing{1, std::size_t{1} << 30}, in_order::Sharing{4, 300}, in_order::Sharing{3, 1}}) {
          SCOPED_TRACE(fmt::format("{} workers, pieces of {} bytes", sharing.workers, sharing.piece_bytes));
          const Written got = write(dir.file("out.txt"), layout, settings, batches, sharing);
          if (!one) {
            one = got;
            // Adds one only if more than 1000 bytes were written, so a layout that fails at once
            // counts as neither a late failure nor a success.
            if (got.error) failures_after_rows += got.bytes.size() > 1000;
            else ++successes;
            continue;
          }
          EXPECT_EQ(got.error, one->error);
          EXPECT_EQ(got.warnings, one->warnings);
          // Compared as a plain condition, so a mismatch doesn't print both files whole.
          EXPECT_TRUE(got.bytes == one->bytes) << "the files differ";
        }
      }
    }
  }
  // The cases hold both roads' ends, each after many rows.
  EXPECT_GE(successes, 2);
  EXPECT_GE(failures_after_rows, 4);

  // Where no thread can be started, the calling thread renders each piece
  // as it comes and writes the same; the child's exit status tells.
  const Settings settings{.encoding = encoding::Encoding::Windows1252};
  const Written want = write(dir.file("threads.txt"), fits, settings, batches, {4, 300});
  // The block runs in a child process, so the ban on threads doesn't reach this one. If the ban
  // can't be set, `alone` is false and the child exits with 1, which fails the test.
  EXPECT_EXIT(
      {
        const bool alone = testsupport::forbid_threads();
        std::_Exit(alone && write(dir.file("alone.txt"), fits, settings, batches, {4, 300}) == want ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qel_format_fixed_width
