#pragma once
// Writes the column chunks of one column, row group after row group.
// Values are dictionary-encoded while the chunk's dictionary stays under
// its limit, then PLAIN for the rest of the chunk; data pages (format v1:
// definition levels, then values, SNAPPY-compressed as a whole) are cut at
// about `page_bytes`. A chunk's pages wait in memory until its row group is
// flushed, because the dictionary page has to come first.
//
//   ColumnWriter column(descriptor, limits);
//   column.append(*batch.column(0), gathered, pages);
//   ...
//   Chunk chunk = column.finish_chunk(pages);   // at the row group's end

#include <cstdint>
#include <string>
#include <vector>

#include "columnar/array.h"
#include "in_order/shelf.h"
#include "parquet/dictionary.h"
#include "parquet/metadata.h"
#include "parquet/schema.h"
#include "parquet/spill.h"
#include "parquet/statistics.h"
#include "parquet/values.h"
#include "result/result.h"

namespace parquet {

struct ColumnLimits {
  int64_t page_bytes = 1 << 20;
  int64_t dictionary_bytes = 1 << 20;
};

/// The buffers a page is built and compressed in: about twice a page.
struct PageBuffers {
  std::string body;
  std::string compressed;
};

/// Lends page buffers to the column writers of a file: a few sets for any
/// number of threads, since pages close seldom.
using PageShelf = in_order::Shelf<PageBuffers>;

/// A closed column chunk: its pages, dictionary page first, as they go
/// into the file.
struct Chunk {
  /// Offsets from the chunk's first byte.
  ColumnMetaData meta;
  /// The dictionary page, if any, then the data pages.
  ChunkBytes bytes;
};

/// At most how much `ColumnWriter::buffered_bytes` grows when `array` is
/// appended to a column of `column` under `limits`, whatever the column
/// held before: each value adds its plain bytes (a length before byte
/// arrays) to the page or to the dictionary and at most four bytes of
/// index; each row a level; each page closed its header and its RLE runs
/// beyond the estimate. A writer counts on it where a row group surely
/// doesn't end.
int64_t growth_bound(const ColumnDescriptor& column, const ColumnLimits& limits, const columnar::Array& array);

/// Single-threaded; its calls may come from one thread after another.
class ColumnWriter {
 public:
  ColumnWriter(ColumnDescriptor descriptor, ColumnLimits limits);

  /// Adds the values of `array` (of the column's type) to the open chunk.
  /// Fails on a null in a non-nullable column or a decimal too wide for
  /// its precision; nothing of `array` is added then.
  /// `gathered` holds the array's values meanwhile.
  [[nodiscard]] result::Result<void> append(const columnar::Array& array, Gathered& gathered, PageShelf& pages);

  /// The open chunk's size so far, uncompressed, with the page being filled.
  int64_t buffered_bytes() const;

  /// Closes the open chunk and hands it over; a new chunk opens, empty.
  Chunk finish_chunk(PageShelf& pages);

  const ColumnDescriptor& descriptor() const { return descriptor_; }
  const ColumnLimits& limits() const { return limits_; }

 private:
  void add_value(std::string_view value);
  void append_plain(std::string_view value);
  /// Where every value of the chunk is still an index in the open page
  /// and the dictionary doesn't pay (values that hardly repeat, such as
  /// keys and timestamps), turns the chunk PLAIN from its start, without
  /// a dictionary page; tells whether it did.
  bool drop_dictionary_if_unpaid();
  /// The chunk's dictionary is full: the rest of the chunk is PLAIN.
  void leave_dictionary(PageShelf& pages);
  /// Whether the dictionary and the open page's indices take less room
  /// than the values they stand for.
  bool dictionary_pays() const;
  int64_t page_estimate() const;
  /// Closes the page being filled, if it has rows.
  void finish_page(PageShelf& pages);
  void finish_page(PageBuffers& buffers);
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
