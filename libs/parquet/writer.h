#pragma once
// Writes Arrow record batches as one Parquet file: a flat schema, data
// pages v1, dictionary encoding with a fallback to PLAIN, SNAPPY on every
// column chunk, statistics per chunk, and the Arrow schema in the
// "ARROW:schema" key so that readers get the exact Arrow types back.
//
//   auto out = columnar::io::FileOutputStream::open(path);
//   auto writer = parquet::FileWriter::open(**out, schema);
//   writer->write(batch);  ...
//   writer->close();       // the footer; without it the file is unusable
//
// Column chunks are contiguous in the file, so a row group is held
// (compressed pages) until it closes: memory is bounded by one row group
// (`row_group_bytes` uncompressed or `row_group_rows` rows, whichever comes
// first), never by the row count; with `spill_folder`, the closed chunks
// that wait for the ones before them beyond `waiting_chunk_bytes` wait in
// a temporary file instead.

#include <cstdint>
#include <memory>
#include <string>

#include "columnar/batch.h"
#include "columnar/io.h"
#include "columnar/type.h"
#include "result/result.h"

namespace parquet {

struct WriterOptions {
  int64_t page_bytes = 1 << 20;
  int64_t dictionary_bytes = 1 << 20;  // per column chunk; PLAIN beyond it
  int64_t row_group_bytes = 12 << 20;
  int64_t row_group_rows = 1 << 20;
  std::string created_by;  // the footer's creator text; none when empty
  /// A folder on the output's file system: closed column chunks waiting
  /// for their turn beyond `waiting_chunk_bytes` go to an unnamed
  /// temporary file there. Empty, or no such file possible: they wait in
  /// memory.
  std::string spill_folder;
  int64_t waiting_chunk_bytes = 4 << 20;
  /// Threads that encode the column chunks, one per column at most; the
  /// file is the same for any number.
  unsigned workers = 1;
};

/// Called from one thread; the columns are encoded on `workers` threads
/// of its own and written in order by another.
class FileWriter {
 public:
  /// Checks the schema (see schema.h for the types it takes) and writes the
  /// leading magic. Borrows `sink` until `close`.
  [[nodiscard]] static result::Result<FileWriter> open(columnar::io::OutputStream& sink,
                                                       columnar::SchemaPtr schema,
                                                       WriterOptions options = {});
  FileWriter(FileWriter&&) noexcept;
  FileWriter& operator=(FileWriter&&) noexcept;
  ~FileWriter();

  /// Queues the rows of `batch`, whose fields must match the writer's
  /// schema; each row group is written out once it fills. A failure on
  /// some rows (a null in a non-nullable column, a decimal too wide) or in
  /// writing comes back from this call or a later one, or from `close`:
  /// the row groups before it are in the sink, and the file can't be
  /// completed.
  [[nodiscard]] result::Result<void> write(const columnar::RecordBatch& batch);
  /// Writes the last row group and the footer, then flushes the sink.
  [[nodiscard]] result::Result<void> close();

  /// The rows taken so far.
  int64_t num_rows() const;

  struct Impl;

 private:
  explicit FileWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// Whether every field of `schema` can be stored; the error names the first
/// that can't, as `open` would.
[[nodiscard]] result::Result<void> check_schema(const columnar::Schema& schema);

}  // namespace parquet
