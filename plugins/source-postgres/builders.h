#pragma once
// Gathers the rows of one result into Arrow arrays and cuts them into
// record batches. Values arrive in the server's binary form and go straight
// into the column builders; only NUMERIC passes through text.
//
//   Builders rows(cols, schema);
//   for (int r = 0; r < PQntuples(res); ++r) rows.push(res, r);
//   rows.push(copy_reader.row());        // or a row of a binary COPY stream
//   if (rows.full()) sink.batch(*rows.finish());
//
// Single-threaded.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <libpq-fe.h>

#include "columnar/batch.h"
#include "columnar/builder.h"
#include "plugins/source-postgres/columns.h"
#include "result/result.h"

namespace source_postgres::builders {

/// Rows in a batch.
inline constexpr std::int64_t kBatchRows = 8192;
/// Text and binary bytes after which a batch leaves early, so that very wide
/// rows keep memory bounded and every batch fits in one frame.
inline constexpr std::int64_t kBatchBytes = std::int64_t{64} << 20;

class Builders {
 public:
  /// One builder per column of `schema`, whose types are `arrow_type` of
  /// `cols` in the same order.
  Builders(std::vector<columns::Col> cols, columnar::SchemaPtr schema);

  /// Appends row `row` of `res` (a binary-format result with the columns
  /// given at construction). A value that doesn't decode fails naming its
  /// column and what it holds, with the cast that gets it through ("column
  /// `valid_to` holds infinity, which a timestamp column can't carry; cast
  /// it in the query, e.g. `valid_to::text`"), or else "error deserializing
  /// column `{}`: ..." with the same cast; a decimal that doesn't fit its
  /// column fails with the scaling text. Values already appended for that
  /// row stay, so a failed push ends the statement.
  [[nodiscard]] result::Result<void> push(const PGresult* res, int row);

  /// As above, for a row given as one value per column (nothing for NULL),
  /// each in the same binary form.
  [[nodiscard]] result::Result<void> push(std::span<const std::optional<std::string_view>> row);

  /// A batch of the rows gathered since the last `finish`; the builders
  /// start over empty.
  [[nodiscard]] result::Result<columnar::RecordBatch> finish();

  /// Rows gathered since the last `finish`.
  std::int64_t rows() const { return builders_.empty() ? 0 : builders_.front()->length(); }

  /// Whether the gathered rows make a batch: `kBatchRows` of them, or
  /// `kBatchBytes` of text and binary data.
  bool full() const;

  const columnar::SchemaPtr& schema() const { return schema_; }

 private:
  [[nodiscard]] result::Result<void> append(std::size_t i, std::string_view bytes);
  /// The failure of value `bytes` of column `i`, which didn't decode.
  tl::unexpected<result::Error> refused(std::size_t i, std::string_view bytes) const;

  std::vector<columns::Col> cols_;
  columnar::SchemaPtr schema_;
  std::vector<std::unique_ptr<columnar::ArrayBuilder>> builders_;
  std::vector<const columnar::BaseBinaryBuilder<std::int32_t>*> byte_builders_;  // the text and binary ones
  std::string scratch_;  // reused for values re-written as text
};

}  // namespace source_postgres::builders
