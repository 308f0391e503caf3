#include "parquet/writer.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "codec/base64.h"
#include "columnar/ipc.h"
#include "in_order/in_order.h"
#include "in_order/shelf.h"
#include "parquet/column_writer.h"
#include "parquet/cuts.h"
#include "parquet/metadata.h"
#include "parquet/schema.h"

namespace parquet {
namespace {

constexpr char kMagic[] = "PAR1";
// Batches are fed in slices of at most this many rows, so the row group's
// byte bound is checked often enough whatever the batch size; small
// batches are gathered into slices of about this many bytes, since each
// column takes its slices one after another, on whichever thread is free,
// and a hand-over per batch of a few hundred KB cost more than the batch.
constexpr int64_t kSliceRows = 64 * 1024;
constexpr std::size_t kSliceBytes = std::size_t{1} << 20;
// The batches' bytes the slices in flight may hold (one slice at least).
constexpr std::size_t kBatchBytesInFlight = std::size_t{4} << 20;

std::span<const std::byte> bytes_of(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// The IPC-encapsulated Schema message, base64: what Arrow readers look for
// under "ARROW:schema".
result::Result<std::string> arrow_schema_text(const columnar::SchemaPtr& schema) {
  columnar::io::BufferOutputStream out;
  auto writer = columnar::ipc::StreamWriter::open(out, schema);
  if (!writer) return tl::unexpected(writer.error());
  const columnar::Buffer message = out.finish();
  return codec::base64::encode({reinterpret_cast<const char*>(message.data()), message.size()});
}

// A slice: pieces of batches, in order.
using Slice = std::vector<columnar::RecordBatch>;

// One column's work on one slice: the chunk that ended before it, if one
// did, then the slice's values. The slice after the last has no rows and
// only ends the last chunk.
struct ColumnJob {
  int64_t slice;
  int column;
  std::shared_ptr<const Slice> rows;  // none after the last slice
};

struct ColumnDone {
  int column;
  std::optional<Chunk> chunk;
  result::Result<void> appended;
};

}  // namespace

struct FileWriter::Impl {
  columnar::io::OutputStream& sink;
  columnar::SchemaPtr schema;
  WriterOptions options;
  std::vector<ColumnWriter> columns;
  FileMetaData metadata;
  Cuts cuts;
  in_order::Shelf<Gathered> gathered;  // one for each thread at work
  PageBuffers buffers;
  Spill spill;
  int64_t slices = 0;     // opened so far
  int64_t rows = 0;       // taken so far
  Slice pending;          // the slice being gathered
  int64_t pending_rows = 0;
  std::size_t pending_bytes = 0;
  // At most this many rows in the open group: exact after a wait for
  // every cut, counted up since.
  int64_t group_rows_bound = 0;
  RowGroup group;         // the consumer's: the group being written
  std::optional<result::Error> failure;  // the consumer's, read once the pool is done
  bool failed = false;
  bool closed = false;
  // Last: its threads use everything above.
  std::unique_ptr<in_order::InOrder<ColumnJob, ColumnDone>> pool;

  Impl(columnar::io::OutputStream& sink, columnar::SchemaPtr schema, WriterOptions options, int columns)
      : sink(sink),
        schema(std::move(schema)),
        options(std::move(options)),
        cuts(columns, this->options.row_group_rows, this->options.row_group_bytes),
        spill(this->options.spill_folder, this->options.waiting_chunk_bytes) {}

  void start_pool();
  ColumnDone work(ColumnJob& job);
  bool consume(ColumnDone& done);
  result::Result<void> write_chunk(Chunk& chunk);
  /// Queues every column's work on `slice` (none: the end of the last
  /// chunk), which holds about `bytes` bytes of its batches.
  bool submit(std::shared_ptr<const Slice> slice, std::size_t bytes);
  /// Submits the slice being gathered, if it has rows.
  bool submit_pending();
  /// The pool's failure, once it has stopped.
  result::Result<void> stop();
};

result::Result<void> check_schema(const columnar::Schema& schema) {
  auto columns = describe(schema);
  if (!columns) return tl::unexpected(columns.error());
  return {};
}

result::Result<FileWriter> FileWriter::open(columnar::io::OutputStream& sink, columnar::SchemaPtr schema,
                                            WriterOptions options) {
  auto columns = describe(*schema);
  if (!columns) return tl::unexpected(columns.error());
  auto arrow_schema = arrow_schema_text(schema);
  if (!arrow_schema) return tl::unexpected(arrow_schema.error());

  auto impl = std::make_unique<Impl>(sink, std::move(schema), std::move(options), static_cast<int>(columns->size()));
  const ColumnLimits limits{impl->options.page_bytes, impl->options.dictionary_bytes};
  SchemaElement root;
  root.name = "schema";
  root.num_children = static_cast<int32_t>(columns->size());
  impl->metadata.schema.push_back(root);
  for (auto& c : *columns) {
    impl->metadata.schema.push_back(c.element);
    impl->columns.emplace_back(std::move(c), limits);
  }
  impl->metadata.key_value_metadata.emplace_back("ARROW:schema", std::move(*arrow_schema));
  impl->metadata.created_by = impl->options.created_by;
  if (auto ok = sink.write(bytes_of({kMagic, 4})); !ok) return tl::unexpected(ok.error());
  impl->start_pool();
  return FileWriter(std::move(impl));
}

void FileWriter::Impl::start_pool() {
  // A few slices in flight, so that a column that goes faster than the
  // others can take the next slice while they finish; bounded in bytes
  // too, since each holds its batch.
  const std::size_t jobs = 4 * std::max<std::size_t>(columns.size(), 1);
  // A column takes its slices one after another, but compresses a slice's
  // pages while its next slice is taken: two threads a column at most.
  const auto workers =
      static_cast<unsigned>(std::min<std::size_t>(options.workers, 2 * std::max<std::size_t>(columns.size(), 1)));
  pool = std::make_unique<in_order::InOrder<ColumnJob, ColumnDone>>(
      in_order::Limits{workers, jobs, kBatchBytesInFlight}, [this](ColumnJob& job) { return work(job); },
      [this](ColumnDone& done) { return consume(done); });
}

ColumnDone FileWriter::Impl::work(ColumnJob& job) {
  ColumnDone done{job.column, {}, {}};
  const Cuts::Settled before = cuts.wait(job.slice, job.column);
  ColumnWriter& column = columns[static_cast<std::size_t>(job.column)];
  std::optional<ClosedChunk> closed;
  if (!before.failed) {
    // The last slice ends the last chunk, whether or not the cut came.
    if (before.cut || (!job.rows && job.slice > 0)) closed = column.finish_chunk(buffers);
    if (job.rows) {
      Gathered values = gathered.take();
      for (const columnar::RecordBatch& piece : *job.rows) {
        done.appended = column.append(*piece.column(job.column), values, buffers);
        if (!done.appended) break;
      }
      gathered.give_back(std::move(values));
    }
  }
  const std::vector<PagePtr> pages = column.take_closed();
  if (job.rows) {
    cuts.done(job.slice, job.column, before.failed ? 0 : column.buffered_bytes(), before.failed || !done.appended);
  }
  // The column is free for its next slice while its pages compress here.
  for (const PagePtr& page : pages) compress(*page, buffers);
  if (closed) {
    done.chunk = complete(std::move(*closed));
    if (auto kept = spill.keep(done.chunk->bytes); !kept) {
      done.chunk.reset();
      done.appended = kept;
    }
  }
  return done;
}

result::Result<void> FileWriter::Impl::write_chunk(Chunk& chunk) {
  const int64_t offset = sink.position();
  if (group.columns.empty()) group.file_offset = offset;
  chunk.meta.data_page_offset += offset;
  if (chunk.meta.dictionary_page_offset) *chunk.meta.dictionary_page_offset += offset;
  if (auto ok = spill.write(chunk.bytes, sink); !ok) return ok;
  group.total_byte_size += chunk.meta.total_uncompressed_size;
  group.total_compressed_size += chunk.meta.total_compressed_size;
  group.columns.push_back(std::move(chunk.meta));
  if (group.columns.size() == columns.size()) {
    group.num_rows = group.columns.front().num_values;
    group.ordinal = static_cast<int32_t>(metadata.row_groups.size());
    metadata.num_rows += group.num_rows;
    metadata.row_groups.push_back(std::move(group));
    group = RowGroup{};
  }
  return {};
}

bool FileWriter::Impl::consume(ColumnDone& done) {
  // A slice's chunks that ended before it are written before any of its
  // values are taken: a failure to write one comes first, and one column
  // failing on the slice still leaves every such chunk written.
  if (done.chunk) {
    if (auto ok = write_chunk(*done.chunk); !ok) {
      failure = ok.error();
      cuts.abandon();
      return false;
    }
  }
  if (!done.appended && !failure) failure = done.appended.error();
  if (failure && done.column + 1 == static_cast<int>(columns.size())) {
    cuts.abandon();
    return false;
  }
  return true;
}

bool FileWriter::Impl::submit(std::shared_ptr<const Slice> slice, std::size_t bytes) {
  const int64_t number = slices++;
  if (slice) {
    int64_t rows = 0;
    int64_t growth = 0;
    for (const columnar::RecordBatch& piece : *slice) {
      rows += piece.num_rows();
      for (int c = 0; c < piece.num_columns(); ++c) {
        const auto& column = columns[static_cast<std::size_t>(c)];
        growth += growth_bound(column.descriptor(), column.limits(), *piece.column(c));
      }
    }
    cuts.open(rows, growth);
  }
  const std::size_t weight = std::max<std::size_t>(1, bytes / std::max<std::size_t>(columns.size(), 1));
  for (int c = 0; c < static_cast<int>(columns.size()); ++c) {
    if (!pool->submit(ColumnJob{number, c, slice}, weight)) return false;
  }
  return true;
}

bool FileWriter::Impl::submit_pending() {
  if (pending.empty()) return true;
  auto slice = std::make_shared<const Slice>(std::exchange(pending, {}));
  pending_rows = 0;
  return submit(std::move(slice), std::exchange(pending_bytes, 0));
}

result::Result<void> FileWriter::Impl::stop() {
  pool->finish();
  failed = true;
  if (failure) return tl::unexpected(*failure);
  return result::fail("the Parquet writer failed earlier; the file can't be completed");
}

FileWriter::FileWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileWriter::FileWriter(FileWriter&&) noexcept = default;
FileWriter& FileWriter::operator=(FileWriter&&) noexcept = default;
FileWriter::~FileWriter() = default;

int64_t FileWriter::num_rows() const { return impl_->rows; }

result::Result<void> FileWriter::write(const columnar::RecordBatch& batch) {
  auto& s = *impl_;
  if (s.closed) return result::fail("the Parquet writer is closed");
  if (s.failed) return result::fail("the Parquet writer failed earlier; the file can't be completed");
  if (!batch.schema()->equals(*s.schema)) return result::fail("the batch's schema doesn't match the file's");
  if (s.pool->stopped()) return s.stop();
  const std::size_t batch_bytes = batch.buffer_bytes();
  for (int64_t offset = 0; offset < batch.num_rows();) {
    int64_t rows = std::min(batch.num_rows() - offset, kSliceRows - s.pending_rows);
    // Where the group's row limit may cut this slice short, the cuts
    // before it settle how many rows the group holds.
    if (s.group_rows_bound + rows > s.options.row_group_rows) {
      if (!s.submit_pending()) return s.stop();
      s.group_rows_bound = s.cuts.group_rows();
      rows = std::min({batch.num_rows() - offset, kSliceRows, s.options.row_group_rows - s.group_rows_bound});
    }
    s.pending.push_back(batch.slice(offset, rows));
    s.pending_rows += rows;
    s.pending_bytes += static_cast<std::size_t>(static_cast<double>(batch_bytes) * rows / batch.num_rows());
    s.group_rows_bound += rows;
    s.rows += rows;
    offset += rows;
    if (s.pending_rows >= kSliceRows || s.pending_bytes >= kSliceBytes) {
      if (!s.submit_pending()) return s.stop();
    }
  }
  return {};
}

result::Result<void> FileWriter::close() {
  auto& s = *impl_;
  if (s.failed) return result::fail("the Parquet writer failed earlier; the file can't be completed");
  if (s.closed) return {};
  s.closed = true;
  if (!s.submit_pending() || (s.slices > 0 && !s.submit(nullptr, 0))) return s.stop();
  s.pool->finish();
  if (s.failure) {
    s.failed = true;
    return tl::unexpected(*s.failure);
  }
  std::string footer;
  append(footer, s.metadata);
  const auto length = static_cast<uint32_t>(footer.size());
  char tail[8];
  std::memcpy(tail, &length, 4);
  std::memcpy(tail + 4, kMagic, 4);
  footer.append(tail, 8);
  if (auto ok = s.sink.write(bytes_of(footer)); !ok) return ok;
  return s.sink.flush();
}

}  // namespace parquet
