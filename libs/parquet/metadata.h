#pragma once
// The parts of the Parquet file metadata this writer fills in, and their
// Thrift compact encoding: the footer (`FileMetaData`) and page headers.
// Field ids and enum values are those of the format's parquet.thrift.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace parquet {

enum class PhysicalType : int32_t {
  Boolean = 0,
  Int32 = 1,
  Int64 = 2,
  Float = 4,
  Double = 5,
  ByteArray = 6,
  FixedLenByteArray = 7,
};

/// The legacy annotations, written beside the logical type for older readers.
enum class ConvertedType : int32_t {
  Utf8 = 0,
  Decimal = 5,
  Date = 6,
  TimeMicros = 8,
  TimestampMicros = 10,
  Int16 = 16,
};

enum class Repetition : int32_t { Required = 0, Optional = 1 };

enum class Encoding : int32_t { Plain = 0, Rle = 3, RleDictionary = 8 };

enum class PageType : int32_t { DataPage = 0, DictionaryPage = 2 };

inline constexpr int32_t kCodecSnappy = 1;

/// The logical type annotation (a union in the format); time units are
/// always microseconds here.
struct LogicalType {
  enum class Kind { None, String, Integer, Decimal, Date, Time, Timestamp };
  Kind kind = Kind::None;
  int8_t bit_width = 0;   // Integer
  bool is_signed = true;  // Integer
  int32_t scale = 0;      // Decimal
  int32_t precision = 0;  // Decimal
  bool adjusted_to_utc = false;  // Time, Timestamp
};

struct SchemaElement {
  std::optional<PhysicalType> type;
  std::optional<int32_t> type_length;
  std::optional<Repetition> repetition;
  std::string name;
  std::optional<int32_t> num_children;
  std::optional<ConvertedType> converted_type;
  std::optional<int32_t> scale;
  std::optional<int32_t> precision;
  LogicalType logical_type;
};

/// Only the non-deprecated min_value/max_value fields are written: readers
/// order them by the column order the footer declares.
struct Statistics {
  int64_t null_count = 0;
  std::optional<std::string> min_value;  // plain encoding, no length prefix
  std::optional<std::string> max_value;
};

struct ColumnMetaData {
  PhysicalType type = PhysicalType::Int32;
  std::vector<Encoding> encodings;
  std::string path;  // a flat schema: the column's name alone
  int64_t num_values = 0;  // nulls included
  int64_t total_uncompressed_size = 0;  // page headers included
  int64_t total_compressed_size = 0;
  int64_t data_page_offset = 0;
  std::optional<int64_t> dictionary_page_offset;
  Statistics statistics;
};

struct RowGroup {
  std::vector<ColumnMetaData> columns;
  int64_t total_byte_size = 0;  // uncompressed
  int64_t num_rows = 0;
  int64_t file_offset = 0;
  int64_t total_compressed_size = 0;
  int32_t ordinal = 0;  // an i16 in the format: left out beyond its range
};

struct FileMetaData {
  int32_t version = 2;
  std::vector<SchemaElement> schema;  // the root first, then one per column
  int64_t num_rows = 0;
  std::vector<RowGroup> row_groups;
  std::vector<std::pair<std::string, std::string>> key_value_metadata;
  std::string created_by;  // omitted when empty
};

struct PageHeader {
  PageType type = PageType::DataPage;
  int32_t uncompressed_page_size = 0;
  int32_t compressed_page_size = 0;
  int32_t num_values = 0;  // data pages count nulls; dictionary pages count entries
  Encoding encoding = Encoding::Plain;
};

/// Appends the compact encoding of the footer; every column gets the
/// type-defined sort order.
void append(std::string& out, const FileMetaData& metadata);
/// Appends a data page header (levels RLE) or a dictionary page header.
void append(std::string& out, const PageHeader& header);

}  // namespace parquet
