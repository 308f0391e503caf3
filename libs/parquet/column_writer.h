#pragma once
// Writes the column chunks of one column, row group after row group.
// Values are dictionary-encoded while the chunk's dictionary stays under
// its limit, then PLAIN for the rest of the chunk; data pages (format v1:
// definition levels, then values, SNAPPY-compressed as a whole) are cut at
// about `page_bytes`. A chunk's pages wait in memory until its row group is
// flushed, because the dictionary page has to come first.
//
// A closed page is compressed apart from the column's own work, so that a
// column whose values compress slowly needn't hold up its next slice: the
// writer takes the pages closed by each call and compresses them once the
// column is free for its next slice, perhaps on another thread.
//
//   ColumnWriter column(descriptor, limits);
//   column.append(*batch.column(0), gathered, buffers);
//   for (auto& page : column.take_closed()) compress(*page, buffers);
//   ...
//   ClosedChunk closed = column.finish_chunk(buffers);   // at the row group's end
//   for (auto& page : column.take_closed()) compress(*page, buffers);
//   Chunk chunk = complete(std::move(closed));

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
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

/// The buffers pages are built and compressed in, lent to the column
/// writers of a file and given back once a page is compressed, so that
/// their memory is allocated once. A thread holds at most two bodies; a
/// few compress at once, since a column closes a page only every MiB or
/// so of its values.
struct PageBuffers {
  in_order::Shelf<std::string> bodies;
  in_order::Shelf<std::string> compressed{4};
};

/// A closed page, its body waiting to be compressed.
struct Page {
  PageHeader header;  // its sizes set when compressed
  std::string body;   // uncompressed; given back once compressed
  /// Once compressed: the header and the compressed body, and the page's
  /// size uncompressed, header included.
  std::string bytes;
  int64_t uncompressed_size = 0;
  std::atomic<bool> compressed{false};
};
using PagePtr = std::shared_ptr<Page>;

/// Compresses `page` and marks it so; any thread, one page at a time.
void compress(Page& page, PageBuffers& buffers);

/// A column chunk closed by its writer, its pages perhaps still being
/// compressed.
struct ClosedChunk {
  /// Sizes and offsets are set by `complete`.
  ColumnMetaData meta;
  /// The dictionary page, if any, then the data pages.
  std::vector<PagePtr> pages;
};

/// A closed column chunk: its pages, dictionary page first, as they go
/// into the file.
struct Chunk {
  /// Offsets from the chunk's first byte.
  ColumnMetaData meta;
  /// The dictionary page, if any, then the data pages.
  ChunkBytes bytes;
};

/// Waits until every page of `closed` is compressed, and gathers them.
Chunk complete(ClosedChunk closed);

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
  [[nodiscard]] result::Result<void> append(const columnar::Array& array, Gathered& gathered, PageBuffers& buffers);

  /// The open chunk's size so far, uncompressed, with the page being
  /// filled; page headers not counted.
  int64_t buffered_bytes() const;

  /// Closes the open chunk and hands it over; a new chunk opens, empty.
  ClosedChunk finish_chunk(PageBuffers& buffers);

  /// The pages closed since the last call that are still to be compressed.
  std::vector<PagePtr> take_closed();

  const ColumnDescriptor& descriptor() const { return descriptor_; }
  const ColumnLimits& limits() const { return limits_; }

 private:
  void append_plain(std::string_view value);
  /// Numbers of the column's width, in PLAIN mode.
  void append_plain_run(std::span<const std::string_view> values);
  /// Where every value of the chunk is still an index in the open page
  /// and the dictionary doesn't pay (values that hardly repeat, such as
  /// keys and timestamps), turns the chunk PLAIN from its start, without
  /// a dictionary page; tells whether it did.
  bool drop_dictionary_if_unpaid();
  /// The chunk's dictionary is full: the rest of the chunk is PLAIN.
  void leave_dictionary(PageBuffers& buffers);
  /// Whether the dictionary and the open page's indices take less room
  /// than the values they stand for.
  bool dictionary_pays() const;
  int64_t page_estimate() const;
  /// Closes the page being filled, if it has rows.
  void finish_page(PageBuffers& buffers);
  void close_page(PagePtr page, PageBuffers& buffers);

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
  bool dropped_ = false;   // the chunk's dictionary didn't pay
  bool on_trial_ = false;  // the chunk before's didn't
  bool used_plain_ = false;
  bool used_dictionary_ = false;
  std::vector<PagePtr> pages_;   // its data pages so far
  std::vector<PagePtr> closed_;  // pages to be compressed by the caller
  int64_t page_bodies_ = 0;      // the bytes of pages_' bodies
  int64_t chunk_rows_ = 0;
  StatisticsBuilder statistics_;
};

}  // namespace parquet
