#pragma once
// A result set's rows shared out to an `InOrder` pool: each batch is cut
// into pieces of about `Sharing::piece_bytes` bytes of column data, each
// piece made on a worker and what it made consumed on the pool's one
// consumer thread, in row order. The writers that format rows (CSV,
// fixed width) are this and their own `work` and `consume`.
//
//   auto read = share_rows<Lines>(next, sharing,
//                                 [&](const RowPiece& piece) { return format(piece); },
//                                 [&](Lines& lines) { return write(lines); });   // false: stop
//   if (failure) ...            // what `consume` saw comes first: those rows came before
//   if (!read) ...              // the stream's own failure

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "columnar/batch.h"
#include "in_order/in_order.h"
#include "in_order/sharing.h"
#include "result/result.h"

namespace in_order {

/// The next batch of the result set, none after the last, or the stream's error.
using NextBatch = std::function<result::Result<std::optional<columnar::RecordBatch>>()>;

/// Rows [begin, end) of a batch, and the data row number before them.
struct RowPiece {
  std::shared_ptr<const columnar::RecordBatch> batch;
  int64_t begin;
  int64_t end;
  uint64_t row;
};

/// Reads the batches of `next` until the last, a failure of `next` (which
/// is returned) or a stop by `consume`, and waits until every piece read
/// is consumed or dropped. No row after a stop is read any further.
template <typename Done>
[[nodiscard]] result::Result<void> share_rows(const NextBatch& next, Sharing sharing,
                                              std::function<Done(const RowPiece&)> work,
                                              std::function<bool(Done&)> consume) {
  // Enough pieces ahead that a worker rarely waits for the slowest one
  // before it to be consumed.
  const std::size_t in_flight = 4 * std::max(sharing.workers, 1u);
  InOrder<RowPiece, Done> pool({sharing.workers, in_flight, in_flight * sharing.piece_bytes},
                               [&](RowPiece& piece) { return work(piece); }, std::move(consume));
  uint64_t row = 0;
  for (bool going = true; going;) {
    auto batch = next();
    if (!batch) return tl::unexpected(batch.error());  // the pool finishes as it goes
    if (!*batch) break;
    auto shared = std::make_shared<const columnar::RecordBatch>(std::move(**batch));
    const int64_t rows = shared->num_rows();
    if (rows == 0) continue;
    const std::size_t row_bytes = std::max<std::size_t>(1, shared->buffer_bytes() / static_cast<std::size_t>(rows));
    const int64_t piece_rows = std::max<int64_t>(1, static_cast<int64_t>(sharing.piece_bytes / row_bytes));
    for (int64_t begin = 0; begin < rows && going; begin += piece_rows) {
      const int64_t end = std::min(rows, begin + piece_rows);
      going = pool.submit(RowPiece{shared, begin, end, row}, static_cast<std::size_t>(end - begin) * row_bytes);
      row += static_cast<uint64_t>(end - begin);
    }
  }
  pool.finish();
  return {};
}

}  // namespace in_order
