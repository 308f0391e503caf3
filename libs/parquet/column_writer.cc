#include "parquet/column_writer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <utility>

#include <snappy.h>

#include "parquet/rle.h"

namespace parquet {
namespace {

constexpr std::size_t kPrefetchAhead = 8;
// Pages one call may leave for the caller to compress; beyond them it
// compresses as they close, so that a slice of very large values holds
// no more than a few pages uncompressed.
constexpr std::size_t kPagesLeft = 1;
// A chunk after one whose dictionary didn't pay keeps its own only if it
// pays by the time it reaches this share of its limit: a column of keys
// then spends a sixteenth of the lookups on it, not all. A dictionary
// within this share of its limit is about to pass it.
constexpr int64_t kTrialShare = 16;

std::size_t value_width(const ColumnDescriptor& c) {
  switch (c.physical) {
    case PhysicalType::Int32:
    case PhysicalType::Float: return 4;
    case PhysicalType::Int64:
    case PhysicalType::Double: return 8;
    case PhysicalType::FixedLenByteArray: return static_cast<std::size_t>(c.type_length);
    case PhysicalType::Boolean: return 1;  // never dictionary-encoded
    case PhysicalType::ByteArray: break;
  }
  return Dictionary::kByteArrays;
}

// The most values a chunk's dictionary can hold: it is given values until
// its page passes the limit, each taking its width, or at least its
// 4-byte length.
std::size_t dictionary_size_bound(const ColumnDescriptor& c, const ColumnLimits& limits) {
  const std::size_t width = value_width(c);
  return static_cast<std::size_t>(std::max<int64_t>(limits.dictionary_bytes, 0)) /
             std::max<std::size_t>(width == Dictionary::kByteArrays ? 4 : width, 1) +
         2;
}

// Types whose values are plain numbers of one width, compared as such.
bool numeric(PhysicalType type) {
  return type == PhysicalType::Int32 || type == PhysicalType::Int64 || type == PhysicalType::Float ||
         type == PhysicalType::Double;
}

}  // namespace

int64_t growth_bound(const ColumnDescriptor& column, const ColumnLimits& limits, const columnar::Array& array) {
  const int64_t rows = array.length();
  int64_t plain = 0;
  if (column.physical == PhysicalType::ByteArray) {
    // Utf8 or Binary: the bytes between the first and last offsets hold
    // every value (nulls' too, if they have any).
    const auto& values = static_cast<const columnar::BinaryArray&>(array);
    if (rows > 0) plain = values.value_offset(rows) - values.value_offset(0) + 4 * rows;
  } else {
    plain = static_cast<int64_t>(value_width(column)) * rows;
  }
  // The values and the levels: plain bytes in the page or the dictionary,
  // up to four bytes of index, a level, and the RLE runs' headers (less
  // than a byte a row); a quarter more on the plain bytes for safety.
  const int64_t values = plain + plain / 4 + 5 * rows;
  // Each closed page: a header of under 64 bytes, the levels' length,
  // the bit width, the last run's padding. A page closes when it reaches
  // `page_bytes`, at the dictionary's fallback, and may have been nearly
  // full before.
  const int64_t pages = 2 + values / std::max<int64_t>(limits.page_bytes, 1);
  return values + 128 * pages + 512;
}

void compress(Page& page, PageBuffers& buffers) {
  std::string scratch = buffers.compressed.take();
  scratch.resize(snappy::MaxCompressedLength(page.body.size()));
  std::size_t length = 0;
  snappy::RawCompress(page.body.data(), page.body.size(), scratch.data(), &length);
  page.header.uncompressed_page_size = static_cast<int32_t>(page.body.size());
  page.header.compressed_page_size = static_cast<int32_t>(length);
  std::string bytes;
  parquet::append(bytes, page.header);
  page.uncompressed_size = static_cast<int64_t>(bytes.size() + page.body.size());
  bytes.reserve(bytes.size() + length);
  bytes.append(scratch.data(), length);
  page.bytes = std::move(bytes);
  buffers.compressed.give_back(std::move(scratch));
  buffers.bodies.give_back(std::exchange(page.body, {}));
  page.compressed.store(true, std::memory_order_release);
  page.compressed.notify_all();
}

Chunk complete(ClosedChunk closed) {
  Chunk chunk{std::move(closed.meta), {}};
  ColumnMetaData& meta = chunk.meta;
  auto& pieces = chunk.bytes.pieces;
  pieces.reserve(closed.pages.size());
  for (const PagePtr& page : closed.pages) {
    page->compressed.wait(false, std::memory_order_acquire);
    meta.total_uncompressed_size += page->uncompressed_size;
    meta.total_compressed_size += static_cast<int64_t>(page->bytes.size());
    pieces.push_back(std::move(page->bytes));
  }
  if (meta.dictionary_page_offset) {
    meta.dictionary_page_offset = 0;
    meta.data_page_offset = static_cast<int64_t>(pieces.front().size());
  }
  return chunk;
}

ColumnWriter::ColumnWriter(ColumnDescriptor descriptor, ColumnLimits limits)
    : descriptor_(std::move(descriptor)),
      limits_(limits),
      dictionary_(value_width(descriptor_), dictionary_size_bound(descriptor_, limits_)),
      dictionary_mode_(descriptor_.physical != PhysicalType::Boolean),
      statistics_(descriptor_.physical) {}

result::Result<void> ColumnWriter::append(const columnar::Array& array, Gathered& gathered, PageBuffers& buffers) {
  if (!descriptor_.optional && array.null_count() > 0) {
    return result::fail("column `{}` is declared non-nullable but holds a null", descriptor_.name);
  }
  if (auto ok = gather(array, descriptor_, gathered); !ok) return ok;
  statistics_.add_nulls(gathered.null_count);
  chunk_rows_ += array.length();
  const auto& values = gathered.values;
  std::size_t next = 0;
  // The dictionary's slot for a value a few ahead is fetched meanwhile: for
  // columns of many distinct values, waiting for it was most of the
  // dictionary's time. Its hash waits here for its turn.
  std::array<uint64_t, kPrefetchAhead> ahead{};
  const auto look_ahead = [&](std::size_t i) {
    if (i >= values.size()) return;
    ahead[i % kPrefetchAhead] = Dictionary::hash(values[i]);
    dictionary_.prefetch(ahead[i % kPrefetchAhead]);
  };
  if (dictionary_mode_) {
    for (std::size_t i = 0; i < kPrefetchAhead; ++i) look_ahead(i);
  }
  const auto take = [&] {
    const std::string_view value = values[next];
    statistics_.update(value);
    if (dictionary_mode_) {
      const uint64_t hash = ahead[next % kPrefetchAhead];
      look_ahead(next + kPrefetchAhead);
      indices_.push_back(dictionary_.index_of(value, hash));
    } else {
      append_plain(value);
    }
    ++next;
  };
  for (int64_t row = 0; row < array.length(); ++row) {
    if (!dictionary_mode_ && numeric(descriptor_.physical)) {
      // PLAIN numbers go in runs up to about the page's end: one bounds
      // check and one copy a run rather than a value.
      const int64_t room = (limits_.page_bytes - page_estimate()) / static_cast<int64_t>(value_width(descriptor_));
      const int64_t rows = std::clamp<int64_t>(room, 1, array.length() - row);
      std::size_t count = static_cast<std::size_t>(rows);
      if (descriptor_.optional) {
        const auto first = gathered.levels.begin() + row;
        levels_.insert(levels_.end(), first, first + rows);
        count = static_cast<std::size_t>(std::count(first, first + rows, uint8_t{1}));
      }
      append_plain_run(std::span(values).subspan(next, count));
      next += count;
      page_rows_ += rows;
      row += rows - 1;
      if (page_estimate() >= limits_.page_bytes) finish_page(buffers);
      continue;
    }
    if (descriptor_.optional) {
      const uint8_t level = gathered.levels[row];
      levels_.push_back(level);
      if (level) take();
    } else {
      take();
    }
    ++page_rows_;
    if (dictionary_mode_) {
      const auto dictionary_bytes = static_cast<int64_t>(dictionary_.page_body().size());
      if (dictionary_bytes > limits_.dictionary_bytes) {
        leave_dictionary(buffers);
      } else if (on_trial_ && dictionary_bytes >= limits_.dictionary_bytes / kTrialShare) {
        on_trial_ = false;
        drop_dictionary_if_unpaid();
      }
    }
    if (page_estimate() >= limits_.page_bytes) {
      // Unique 4-byte values fill their first page of indices just before
      // their dictionary: one that is about to pass its limit is dropped
      // now if it hasn't paid, as it would be at the limit.
      if (dictionary_mode_ && static_cast<int64_t>(dictionary_.page_body().size()) >=
                                  limits_.dictionary_bytes - limits_.dictionary_bytes / kTrialShare) {
        drop_dictionary_if_unpaid();
      }
      finish_page(buffers);
    }
  }
  return {};
}

bool ColumnWriter::drop_dictionary_if_unpaid() {
  if (!dictionary_mode_ || !pages_.empty() || dictionary_pays()) return false;
  for (const uint32_t index : indices_) append_plain(dictionary_.value(index));
  indices_.clear();
  dictionary_.clear();
  dictionary_mode_ = false;
  dropped_ = true;
  return true;
}

void ColumnWriter::leave_dictionary(PageBuffers& buffers) {
  if (!drop_dictionary_if_unpaid()) {
    // The pages so far keep the dictionary, the rest of the chunk is PLAIN.
    finish_page(buffers);
    dictionary_.freeze();
  }
  dictionary_mode_ = false;
  // Room for a whole page, so that the last value doesn't double it.
  plain_.reserve(std::max(plain_.size(), static_cast<std::size_t>(limits_.page_bytes)) + 64 * 1024);
}

bool ColumnWriter::dictionary_pays() const {
  const auto width = static_cast<std::size_t>(rle::bit_width_for(dictionary_.size()));
  const std::size_t encoded = dictionary_.page_body().size() + (indices_.size() * width + 7) / 8;
  std::size_t plain = 0;
  if (descriptor_.physical == PhysicalType::ByteArray) {
    for (const uint32_t index : indices_) plain += 4 + dictionary_.value(index).size();
  } else {
    plain = indices_.size() * value_width(descriptor_);
  }
  return encoded < plain;
}

void ColumnWriter::append_plain_run(std::span<const std::string_view> values) {
  if (values.empty()) return;
  statistics_.update(values);
  const std::size_t width = values.front().size();
  const std::size_t at = plain_.size();
  plain_.resize(at + values.size() * width);
  char* out = plain_.data() + at;
  // Values without nulls between them lie side by side in their buffer.
  if (values.back().data() == values.front().data() + (values.size() - 1) * width) {
    std::memcpy(out, values.front().data(), values.size() * width);
    return;
  }
  for (const std::string_view value : values) {
    std::memcpy(out, value.data(), width);
    out += width;
  }
}

void ColumnWriter::append_plain(std::string_view value) {
  if (descriptor_.physical == PhysicalType::ByteArray) {
    const auto length = static_cast<uint32_t>(value.size());
    char prefix[4];
    std::memcpy(prefix, &length, 4);
    plain_.append(prefix, 4);
  }
  plain_.append(value);
}

int64_t ColumnWriter::page_estimate() const {
  // What the page holds in memory, not its encoded size: indices count four
  // bytes and booleans one (they are packed only when the page closes).
  return static_cast<int64_t>(plain_.size() + indices_.size() * 4 + levels_.size() / 8);
}

int64_t ColumnWriter::buffered_bytes() const {
  return page_bodies_ + page_estimate() + static_cast<int64_t>(dictionary_.page_body().size());
}

void ColumnWriter::finish_page(PageBuffers& buffers) {
  if (page_rows_ == 0) return;
  auto page = std::make_shared<Page>();
  std::string& body = page->body;
  body = buffers.bodies.take();
  if (descriptor_.optional) {
    body.append(4, '\0');  // the levels' length, filled in below
    rle::append(body, levels_, 1);
    const auto length = static_cast<uint32_t>(body.size() - 4);
    std::memcpy(body.data(), &length, 4);
  }
  PageHeader& header = page->header;
  header.num_values = static_cast<int32_t>(page_rows_);
  if (descriptor_.physical == PhysicalType::Boolean) {
    rle::append_bits(body, std::span(reinterpret_cast<const uint8_t*>(plain_.data()), plain_.size()));
    header.encoding = Encoding::Plain;
    used_plain_ = true;
  } else if (!indices_.empty()) {
    const int width = rle::bit_width_for(dictionary_.size());
    body.push_back(static_cast<char>(width));
    rle::append(body, indices_, width);
    header.encoding = Encoding::RleDictionary;
    used_dictionary_ = true;
  } else {
    body.append(plain_);
    header.encoding = Encoding::Plain;
    used_plain_ = true;
  }
  page_bodies_ += static_cast<int64_t>(body.size());
  pages_.push_back(page);
  close_page(std::move(page), buffers);
  levels_.clear();
  indices_.clear();
  plain_.clear();
  page_rows_ = 0;
}

void ColumnWriter::close_page(PagePtr page, PageBuffers& buffers) {
  if (closed_.size() >= kPagesLeft) {
    compress(*closed_.front(), buffers);
    closed_.erase(closed_.begin());
  }
  closed_.push_back(std::move(page));
}

std::vector<PagePtr> ColumnWriter::take_closed() { return std::exchange(closed_, {}); }

ClosedChunk ColumnWriter::finish_chunk(PageBuffers& buffers) {
  drop_dictionary_if_unpaid();
  finish_page(buffers);
  ClosedChunk chunk;
  ColumnMetaData& meta = chunk.meta;
  meta.type = descriptor_.physical;
  meta.path = descriptor_.name;
  meta.num_values = chunk_rows_;
  if (dictionary_.size() > 0 || used_plain_) meta.encodings.push_back(Encoding::Plain);
  if (descriptor_.optional) meta.encodings.push_back(Encoding::Rle);
  if (used_dictionary_) meta.encodings.push_back(Encoding::RleDictionary);
  meta.statistics = statistics_.finish();
  chunk.pages.reserve(pages_.size() + 1);
  if (dictionary_.size() > 0) {
    auto page = std::make_shared<Page>();
    page->header.type = PageType::DictionaryPage;
    page->header.num_values = static_cast<int32_t>(dictionary_.size());
    page->header.encoding = Encoding::Plain;
    page->body = buffers.bodies.take();
    page->body.assign(dictionary_.page_body());
    meta.dictionary_page_offset = 0;
    chunk.pages.push_back(page);
    close_page(std::move(page), buffers);
  }
  chunk.pages.insert(chunk.pages.end(), pages_.begin(), pages_.end());

  // The next chunk may hold other values: a wide table's columns would
  // each keep their largest page's buffers otherwise.
  dictionary_.clear();
  std::string().swap(plain_);
  std::vector<uint32_t>().swap(indices_);
  std::vector<uint8_t>().swap(levels_);
  dictionary_mode_ = descriptor_.physical != PhysicalType::Boolean;
  on_trial_ = std::exchange(dropped_, false);
  used_plain_ = used_dictionary_ = false;
  pages_.clear();
  page_bodies_ = 0;
  chunk_rows_ = 0;
  statistics_.reset();
  return chunk;
}

}  // namespace parquet
