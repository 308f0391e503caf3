// Arrow IPC stream encoding and decoding of one protocol-sized batch: 8192
// rows of 10 mixed columns with nulls. Bytes processed are payload bytes.

#include <benchmark/benchmark.h>

#include <string>

#include "columnar/builder.h"
#include "columnar/ipc.h"

namespace {

using namespace columnar;

// Builds one batch from fixed formulas and sends it through the IPC stream writer, the reader, and
// both in turn. The batch sits in a function-local static, so the benchmarks share a single copy
// and later calls cost next to nothing. The read benchmark prepares its payload before the timed
// loop and compares the decoded batch with the source after it.
RecordBatch make_batch(int64_t rows) {
  Int32Builder id;
  Int64Builder amount;
  DoubleBuilder ratio;
  FloatBuilder score;
  StringBuilder name;
  StringBuilder comment;
  TimestampBuilder at(timestamp(TimeUnit::Microsecond, "UTC"));
  Date32Builder day;
  Decimal128Builder price(decimal128(18, 2));
  BooleanBuilder active;
  for (int64_t i = 0; i < rows; ++i) {
    // True for rows 3, 10, 17 and so on. Amount, score, comment and price are null together on
    // those rows; the other six columns hold a value in every row.
    const bool null = i % 7 == 3;
    id.append(static_cast<int32_t>(i));
    null ? amount.append_null() : amount.append(i * 1000003);
    ratio.append(static_cast<double>(i) / 3.0);
    null ? score.append_null() : score.append(static_cast<float>(i) * 0.5f);
    name.append("customer-" + std::to_string(i % 1000));
    null ? comment.append_null()
         : comment.append("order " + std::to_string(i) + " shipped on time, no remarks");
    // Microseconds since the epoch, one second apart from row to row.
    at.append(1'700'000'000'000'000 + i * 1'000'000);
    day.append(static_cast<int32_t>(19000 + i % 365));
    null ? price.append_null() : price.append(Decimal128(i * 199));
    active.append(i % 2 == 0);
  }
  std::vector<ArrayPtr> columns = {id.finish(),      amount.finish(), ratio.finish(),
                                   score.finish(),   name.finish(),   comment.finish(),
                                   at.finish(),      day.finish(),    price.finish(),
                                   active.finish()};
  std::vector<FieldPtr> fields;
  // Names pair with the arrays above by index, so both lists must keep the same order and length;
  // swapping two entries would label the data wrongly.
  const char* names[] = {"id", "amount", "ratio", "score", "name",
                         "comment", "at", "day", "price", "active"};
  // Each type is read from the finished array, so the schema can't disagree with the data. The
  // last argument is false for id alone.
  for (std::size_t i = 0; i < columns.size(); ++i)
    fields.push_back(field(names[i], columns[i]->type(), i != 0));
  return *RecordBatch::make(schema(std::move(fields)), rows, std::move(columns));
}

const RecordBatch& batch() {
  static const RecordBatch b = make_batch(8192);
  return b;
}

void BM_WriteStream(benchmark::State& state) {
  int64_t bytes = 0;
  for (auto _ : state) {
    auto payload = ipc::write_stream(batch());
    bytes += static_cast<int64_t>(payload->size());
    benchmark::DoNotOptimize(payload);
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_WriteStream);

void BM_ReadStream(benchmark::State& state) {
  // Encoded once, ahead of the loop, so that only decoding is timed.
  const Buffer payload = *ipc::write_stream(batch());
  for (auto _ : state) {
    auto back = ipc::read_stream(payload);
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(payload.size()));
  state.counters["payload_bytes"] = static_cast<double>(payload.size());
  auto back = ipc::read_stream(payload);
  if (!back || back->batches.size() != 1 || !back->batches[0].equals(batch()))
    state.SkipWithError("round trip differs");
}
BENCHMARK(BM_ReadStream);

void BM_WriteAndReadStream(benchmark::State& state) {
  int64_t bytes = 0;
  for (auto _ : state) {
    auto payload = ipc::write_stream(batch());
    auto back = ipc::read_stream(*payload);
    // The payload is counted once per iteration although it is both written and read, so the rate
    // is payload bytes per round trip.
    bytes += static_cast<int64_t>(payload->size());
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_WriteAndReadStream);

}  // namespace
