#pragma once
// Writes the column chunks of one column, row group after row group.
// Values are dictionary-encoded while the chunk's dictionary stays under
// its limit, then PLAIN for the rest of the chunk; data pages (format v1:
// definition levels, then values, SNAPPY-compressed as a whole) are cut at
// about `page_bytes`. A chunk's pages wait in memory until its row group is
// flushed, because the dictionary page has to come first.
//
//   ColumnWriter column(descriptor, limits);
//   column.append(*batch.column(0), scratch);
//   ...
//   Chunk chunk = column.finish_chunk(scratch);   // at the row group's end

#include <cstdint>
#include <string>
#include <vector>

#include "columnar/array.h"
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

/// Buffers a column writer borrows for one call, to read values and build
/// pages in: one per thread at work, whichever column it serves.
struct PageScratch {
  Gathered gathered;
  std::string body;
  std::string compressed;
};

/// A closed column chunk: its pages, dictionary page first, as they go
/// into the file.
struct Chunk {
  /// Offsets from the chunk's first byte.
  ColumnMetaData meta;
  std::string dictionary_page;  // none when empty
  std::vector<std::string> pages;
};

/// Single-threaded; its calls may come from one thread after another.
class ColumnWriter {
 public:
  ColumnWriter(ColumnDescriptor descriptor, ColumnLimits limits);

  /// Adds the values of `array` (of the column's type) to the open chunk.
  /// Fails on a null in a non-nullable column or a decimal too wide for
  /// its precision; nothing of `array` is added then.
  [[nodiscard]] result::Result<void> append(const columnar::Array& array, PageScratch& scratch);

  /// The open chunk's size so far, uncompressed, with the page being filled.
  int64_t buffered_bytes() const;

  /// Closes the open chunk and hands it over; a new chunk opens, empty.
  Chunk finish_chunk(PageScratch& scratch);

  const ColumnDescriptor& descriptor() const { return descriptor_; }

 private:
  void add_value(std::string_view value);
  int64_t page_estimate() const;
  void finish_page(PageScratch& scratch);
  /// The header and the compressed `body`, sized to fit; adds the
  /// uncompressed size, header included, to `uncompressed`.
  static std::string make_page(PageHeader header, const std::string& body, int64_t& uncompressed,
                               std::string& compressed);

  ColumnDescriptor descriptor_;
  ColumnLimits limits_;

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
};

}  // namespace parquet
