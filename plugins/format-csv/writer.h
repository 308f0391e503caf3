#pragma once
// Writes one result set as a delimited text file: an optional header line,
// then one line per row. Batches are cut into pieces that several threads
// format at once, and the pieces are written in row order as they are done;
// the pieces in flight are bounded in number and size, so memory stays flat
// whatever the row count.
//
//   auto done = write_file(path, Options::resolve(options), *schema, [&] { return set.next_batch(); });

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "columnar/batch.h"
#include "in_order/row_pieces.h"
#include "in_order/sharing.h"
#include "plugins/format-csv/encoder.h"
#include "plugins/format-csv/options.h"
#include "result/result.h"

namespace qel_format_csv {

using in_order::NextBatch;

/// Creates the file at `path` and writes the result set of `schema` whose
/// batches `next` yields. The first failure, in row order, ends the write;
/// the lines before it stay in the file.
[[nodiscard]] result::Result<void> write_file(const std::string& path, const Options& options,
                                              const columnar::Schema& schema, const NextBatch& next,
                                              in_order::Sharing sharing = in_order::Sharing::for_this_machine());

/// Appends the lines of rows [begin, end) of `batch` to `out`, encoded by
/// `file` and each with its line ending. `row` is the data row number of the
/// row before `begin`. A value that can't be shown fails with "row {},
/// column `{}`: {}" and the display's reason, with the lines before it in
/// `out`.
[[nodiscard]] result::Result<void> format_rows(const columnar::RecordBatch& batch, int64_t begin, int64_t end,
                                               const Options& options, uint64_t row, const Encoder& file,
                                               std::string& out);

}  // namespace qel_format_csv
