// Record batches through A-frame payloads: `encode_batch` and
// `decode_batches` of 8192 rows of 10 mixed columns.

#include <benchmark/benchmark.h>

#include "qel-protocol/frame.h"
#include "qel-protocol/tests/sample_data.h"

namespace {

using qel_protocol::frame::decode_batches;
using qel_protocol::frame::encode_batch;

// Times the encoding of a record batch into a payload, the decoding, and the two together. The
// input comes from the sample data of the protocol's tests and is built from the row-count
// argument before each loop. The separate encode and decode benchmarks end with an untimed round
// trip that must return a single batch equal to the source.
columnar::RecordBatch make_batch(std::int64_t rows) {
  return qel_protocol::testing::sample_batch(qel_protocol::testing::sample_schema(10), 0, rows);
}

void BM_EncodeBatch(benchmark::State& state) {
  const auto batch = make_batch(state.range(0));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto payload = encode_batch(batch);
    bytes = payload->size();
    benchmark::DoNotOptimize(payload);
  }
  // The same batch is encoded every time, so the last payload's size times the iterations gives
  // the total.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  auto back = decode_batches(*encode_batch(batch));
  if (!back || back->batches.size() != 1 || !back->batches[0].equals(batch)) state.SkipWithError("round trip differs");
}
BENCHMARK(BM_EncodeBatch)->Arg(8192)->Arg(65536);

void BM_DecodeBatches(benchmark::State& state) {
  const auto batch = make_batch(state.range(0));
  // Encoded ahead of the loop, so that only decoding is timed.
  const auto payload = *encode_batch(batch);
  for (auto _ : state) benchmark::DoNotOptimize(decode_batches(payload));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
  auto back = decode_batches(payload);
  if (!back || back->batches.size() != 1 || !back->batches[0].equals(batch)) state.SkipWithError("round trip differs");
}
BENCHMARK(BM_DecodeBatches)->Arg(8192)->Arg(65536);

void BM_EncodeDecode(benchmark::State& state) {
  const auto batch = make_batch(state.range(0));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto payload = encode_batch(batch);
    bytes = payload->size();
    benchmark::DoNotOptimize(decode_batches(*payload));
  }
  // Payload bytes count once per round trip, not once for each direction.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeDecode)->Arg(8192);

}  // namespace
