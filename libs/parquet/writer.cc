#include "parquet/writer.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "codec/base64.h"
#include "columnar/ipc.h"
#include "parquet/column_writer.h"
#include "parquet/metadata.h"
#include "parquet/schema.h"

namespace parquet {
namespace {

constexpr char kMagic[] = "PAR1";
// Batches are fed in slices of at most this many rows, so the row group's
// byte bound is checked often enough whatever the batch size.
constexpr int64_t kSliceRows = 64 * 1024;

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

}  // namespace

struct FileWriter::Impl {
  columnar::io::OutputStream& sink;
  columnar::SchemaPtr schema;
  WriterOptions options;
  PageScratch scratch;
  std::vector<ColumnWriter> columns;
  FileMetaData metadata;
  int64_t group_rows = 0;
  bool failed = false;
  bool closed = false;

  result::Result<void> write_slice(const columnar::RecordBatch& slice);
  result::Result<void> flush_row_group();
  int64_t group_bytes() const {
    int64_t total = 0;
    for (const auto& c : columns) total += c.buffered_bytes();
    return total;
  }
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

  auto impl = std::unique_ptr<Impl>(new Impl{sink, std::move(schema), std::move(options), {}, {}, {}});
  const ColumnLimits limits{impl->options.page_bytes, impl->options.dictionary_bytes};
  SchemaElement root;
  root.name = "schema";
  root.num_children = static_cast<int32_t>(columns->size());
  impl->metadata.schema.push_back(root);
  for (auto& c : *columns) {
    impl->metadata.schema.push_back(c.element);
    impl->columns.emplace_back(std::move(c), limits, impl->scratch);
  }
  impl->metadata.key_value_metadata.emplace_back("ARROW:schema", std::move(*arrow_schema));
  impl->metadata.created_by = impl->options.created_by;
  if (auto ok = sink.write(bytes_of({kMagic, 4})); !ok) return tl::unexpected(ok.error());
  return FileWriter(std::move(impl));
}

FileWriter::FileWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileWriter::FileWriter(FileWriter&&) noexcept = default;
FileWriter& FileWriter::operator=(FileWriter&&) noexcept = default;
FileWriter::~FileWriter() = default;

int64_t FileWriter::num_rows() const { return impl_->metadata.num_rows + impl_->group_rows; }
int FileWriter::num_row_groups() const { return static_cast<int>(impl_->metadata.row_groups.size()); }

result::Result<void> FileWriter::write(const columnar::RecordBatch& batch) {
  auto& s = *impl_;
  if (s.closed) return result::fail("the Parquet writer is closed");
  if (s.failed) return result::fail("the Parquet writer failed earlier; the file can't be completed");
  if (!batch.schema()->equals(*s.schema)) return result::fail("the batch's schema doesn't match the file's");
  for (int64_t offset = 0; offset < batch.num_rows();) {
    const int64_t rows =
        std::min({batch.num_rows() - offset, kSliceRows, s.options.row_group_rows - s.group_rows});
    if (auto ok = s.write_slice(batch.slice(offset, rows)); !ok) {
      s.failed = true;
      return ok;
    }
    offset += rows;
  }
  return {};
}

result::Result<void> FileWriter::Impl::write_slice(const columnar::RecordBatch& slice) {
  for (int c = 0; c < slice.num_columns(); ++c) {
    if (auto ok = columns[c].append(*slice.column(c)); !ok) return ok;
  }
  group_rows += slice.num_rows();
  if (group_rows >= options.row_group_rows || group_bytes() >= options.row_group_bytes) return flush_row_group();
  return {};
}

result::Result<void> FileWriter::Impl::flush_row_group() {
  RowGroup group;
  group.num_rows = group_rows;
  group.file_offset = sink.position();
  group.ordinal = static_cast<int32_t>(metadata.row_groups.size());
  for (auto& column : columns) {
    auto meta = column.write_chunk(sink);
    if (!meta) return tl::unexpected(meta.error());
    group.total_byte_size += meta->total_uncompressed_size;
    group.total_compressed_size += meta->total_compressed_size;
    group.columns.push_back(std::move(*meta));
  }
  metadata.num_rows += group_rows;
  metadata.row_groups.push_back(std::move(group));
  group_rows = 0;
  return {};
}

result::Result<void> FileWriter::close() {
  auto& s = *impl_;
  if (s.closed) return {};
  if (s.failed) return result::fail("the Parquet writer failed earlier; the file can't be completed");
  s.closed = true;
  if (s.group_rows > 0) {
    if (auto ok = s.flush_row_group(); !ok) return ok;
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
