#pragma once
// Writes one result set as a delimited text file: an optional header line,
// then one line per row, each batch formatted and written as it arrives, so
// memory holds one batch and one line whatever the row count.
//
//   auto done = write_file(path, Options::resolve(options), *schema, [&] { return set.next_batch(); });

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "columnar/batch.h"
#include "plugins/format-csv/encoder.h"
#include "plugins/format-csv/options.h"
#include "result/result.h"

namespace qel_format_csv {

/// The next batch of the result set, none after the last, or the stream's error.
using NextBatch = std::function<result::Result<std::optional<columnar::RecordBatch>>()>;

/// Creates the file at `path` and writes the result set of `schema` whose
/// batches `next` yields. The first failure ends the write; the lines before
/// it stay in the file.
[[nodiscard]] result::Result<void> write_file(const std::string& path, const Options& options,
                                              const columnar::Schema& schema, const NextBatch& next);

/// Formats `batch` into lines and writes them; `row` is the data row number
/// of the previous row and is advanced per row. A value that can't be shown
/// fails with "row {}, column `{}`: {}" and the display's reason.
[[nodiscard]] result::Result<void> write_batch(const columnar::RecordBatch& batch, const Options& options,
                                               uint64_t& row, Encoder& out);

}  // namespace qel_format_csv
