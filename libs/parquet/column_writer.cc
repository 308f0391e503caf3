#include "parquet/column_writer.h"

#include <cstring>

#include <snappy.h>

#include "parquet/rle.h"

namespace parquet {

ColumnWriter::ColumnWriter(ColumnDescriptor descriptor, ColumnLimits limits)
    : descriptor_(std::move(descriptor)),
      limits_(limits),
      dictionary_(descriptor_.physical == PhysicalType::ByteArray),
      dictionary_mode_(descriptor_.physical != PhysicalType::Boolean),
      statistics_(descriptor_.physical) {}

result::Result<void> ColumnWriter::append(const columnar::Array& array) {
  if (!descriptor_.optional && array.null_count() > 0) {
    return result::fail("column `{}` is declared non-nullable but holds a null", descriptor_.name);
  }
  if (auto ok = gather(array, descriptor_, gathered_); !ok) return ok;
  statistics_.add_nulls(gathered_.null_count);
  chunk_rows_ += array.length();
  std::size_t next = 0;
  for (int64_t row = 0; row < array.length(); ++row) {
    if (descriptor_.optional) {
      const uint8_t level = gathered_.levels[row];
      levels_.push_back(level);
      if (level) add_value(gathered_.values[next++]);
    } else {
      add_value(gathered_.values[next++]);
    }
    ++page_rows_;
    if (dictionary_mode_ && static_cast<int64_t>(dictionary_.page_body().size()) > limits_.dictionary_bytes) {
      // Too many distinct values to pay: the pages so far keep the
      // dictionary, the rest of the chunk is PLAIN.
      finish_page();
      dictionary_mode_ = false;
    } else if (page_estimate() >= limits_.page_bytes) {
      finish_page();
    }
  }
  return {};
}

void ColumnWriter::add_value(std::string_view value) {
  statistics_.update(value);
  if (dictionary_mode_) {
    indices_.push_back(dictionary_.index_of(value));
    return;
  }
  if (descriptor_.physical == PhysicalType::ByteArray) {
    const auto length = static_cast<uint32_t>(value.size());
    char prefix[4];
    std::memcpy(prefix, &length, 4);
    plain_.append(prefix, 4);
  }
  plain_.append(value);
}

int64_t ColumnWriter::page_estimate() const {
  // Indices count as four bytes: that bounds what the page holds in memory.
  const auto plain = static_cast<int64_t>(plain_.size());
  return (descriptor_.physical == PhysicalType::Boolean ? plain / 8 : plain) +
         static_cast<int64_t>(indices_.size()) * 4 + static_cast<int64_t>(levels_.size()) / 8;
}

int64_t ColumnWriter::buffered_bytes() const {
  return uncompressed_bytes_ + page_estimate() + static_cast<int64_t>(dictionary_.page_body().size());
}

int64_t ColumnWriter::append_page(PageHeader header, const std::string& body, std::string& out) {
  compressed_.resize(snappy::MaxCompressedLength(body.size()));
  std::size_t length = 0;
  snappy::RawCompress(body.data(), body.size(), compressed_.data(), &length);
  header.uncompressed_page_size = static_cast<int32_t>(body.size());
  header.compressed_page_size = static_cast<int32_t>(length);
  const std::size_t start = out.size();
  parquet::append(out, header);
  const auto header_bytes = static_cast<int64_t>(out.size() - start);
  out.append(compressed_.data(), length);
  return header_bytes + static_cast<int64_t>(body.size());
}

void ColumnWriter::finish_page() {
  if (page_rows_ == 0) return;
  body_.clear();
  if (descriptor_.optional) {
    body_.append(4, '\0');  // the levels' length, filled in below
    rle::append(body_, levels_, 1);
    const auto length = static_cast<uint32_t>(body_.size() - 4);
    std::memcpy(body_.data(), &length, 4);
  }
  PageHeader header;
  header.num_values = static_cast<int32_t>(page_rows_);
  if (descriptor_.physical == PhysicalType::Boolean) {
    rle::append_bits(body_, std::span(reinterpret_cast<const uint8_t*>(plain_.data()), plain_.size()));
    header.encoding = Encoding::Plain;
    used_plain_ = true;
  } else if (!indices_.empty()) {
    const int width = rle::bit_width_for(dictionary_.size());
    body_.push_back(static_cast<char>(width));
    rle::append(body_, indices_, width);
    header.encoding = Encoding::RleDictionary;
    used_dictionary_ = true;
  } else {
    body_.append(plain_);
    header.encoding = Encoding::Plain;
    used_plain_ = true;
  }
  uncompressed_bytes_ += append_page(header, body_, pages_);
  levels_.clear();
  indices_.clear();
  plain_.clear();
  page_rows_ = 0;
}

result::Result<ColumnMetaData> ColumnWriter::write_chunk(columnar::io::OutputStream& sink) {
  finish_page();
  ColumnMetaData meta;
  meta.type = descriptor_.physical;
  meta.path = descriptor_.name;
  meta.num_values = chunk_rows_;
  meta.total_uncompressed_size = uncompressed_bytes_;
  const int64_t offset = sink.position();
  std::string dictionary_page;
  if (dictionary_.size() > 0) {
    PageHeader header;
    header.type = PageType::DictionaryPage;
    header.num_values = static_cast<int32_t>(dictionary_.size());
    header.encoding = Encoding::Plain;
    meta.total_uncompressed_size += append_page(header, dictionary_.page_body(), dictionary_page);
    meta.dictionary_page_offset = offset;
  }
  meta.data_page_offset = offset + static_cast<int64_t>(dictionary_page.size());
  meta.total_compressed_size = static_cast<int64_t>(dictionary_page.size() + pages_.size());
  if (dictionary_.size() > 0 || used_plain_) meta.encodings.push_back(Encoding::Plain);
  if (descriptor_.optional) meta.encodings.push_back(Encoding::Rle);
  if (used_dictionary_) meta.encodings.push_back(Encoding::RleDictionary);
  meta.statistics = statistics_.finish();

  const auto bytes = [](const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); };
  if (auto ok = sink.write(bytes(dictionary_page)); !ok) return tl::unexpected(ok.error());
  if (auto ok = sink.write(bytes(pages_)); !ok) return tl::unexpected(ok.error());

  dictionary_.clear();
  dictionary_mode_ = descriptor_.physical != PhysicalType::Boolean;
  used_plain_ = used_dictionary_ = false;
  pages_.clear();
  uncompressed_bytes_ = 0;
  chunk_rows_ = 0;
  statistics_.reset();
  return meta;
}

}  // namespace parquet
