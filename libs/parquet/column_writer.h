#pragma once
// Writes the column chunks of one column, row group after row group.
// Values are dictionary-encoded while the chunk's dictionary stays under
// its limit, then PLAIN for the rest of the chunk; data pages (format v1:
// definition levels, then values, SNAPPY-compressed as a whole) are cut at
// about `page_bytes`. A chunk's pages wait in memory until its row group is
// flushed, because the dictionary page has to come first.
//
//   ColumnWriter column(descriptor, options);
//   column.append(*batch.column(0));
//   ...
//   auto meta = column.write_chunk(sink);   // at the row group's end

#include <cstdint>
#include <string>
#include <vector>

#include "columnar/array.h"
#include "columnar/io.h"
#include "parquet/dictionary.h"
#include "parquet/metadata.h"
#include "parquet/schema.h"
#include "parquet/statistics.h"
#include "parquet/values.h"
#include "result/result.h"

namespace parquet {

struct ColumnLimits {
  int64_t page_bytes = 1 << 20;
  int64_t dictionary_bytes = 1 << 20;
};

/// Buffers every column writer of a file borrows to build a page in.
struct PageScratch {
  std::string body;
  std::string compressed;
};

/// Single-threaded.
class ColumnWriter {
 public:
  /// Borrows `scratch` for its lifetime.
  ColumnWriter(ColumnDescriptor descriptor, ColumnLimits limits, PageScratch& scratch);

  /// Adds the values of `array` (of the column's type) to the open chunk.
  /// Fails on a null in a non-nullable column or a decimal too wide for
  /// its precision; nothing of `array` is added then.
  [[nodiscard]] result::Result<void> append(const columnar::Array& array);

  /// The open chunk's size so far, uncompressed, with the page being filled.
  int64_t buffered_bytes() const;

  /// Closes the open chunk and writes it to `sink` (dictionary page first);
  /// returns its metadata, with offsets from `sink.position()`. A new chunk
  /// opens, empty.
  [[nodiscard]] result::Result<ColumnMetaData> write_chunk(columnar::io::OutputStream& sink);

  const ColumnDescriptor& descriptor() const { return descriptor_; }

 private:
  void add_value(std::string_view value);
  int64_t page_estimate() const;
  void finish_page();
  /// The header and the compressed `body`, sized to fit; adds the
  /// uncompressed size, header included, to `uncompressed`.
  std::string make_page(PageHeader header, const std::string& body, int64_t& uncompressed);

  ColumnDescriptor descriptor_;
  ColumnLimits limits_;
  Gathered gathered_;

  // The page being filled.
  std::vector<uint8_t> levels_;
  std::vector<uint32_t> indices_;  // dictionary mode
  std::string plain_;              // PLAIN mode (booleans: one byte each, packed at the end)
  int64_t page_rows_ = 0;

  // The open chunk.
  Dictionary dictionary_;
  bool dictionary_mode_;
  bool used_plain_ = false;
  bool used_dictionary_ = false;
  std::vector<std::string> pages_;  // finished data pages, headers included
  int64_t compressed_bytes_ = 0;    // of pages_
  int64_t uncompressed_bytes_ = 0;  // of pages_, headers included
  int64_t chunk_rows_ = 0;
  StatisticsBuilder statistics_;
  PageScratch& scratch_;
};

}  // namespace parquet
