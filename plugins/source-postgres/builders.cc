/*
 * Turns rows in PostgreSQL's binary format into columnar record batches. Each column has a kind,
 * which picks its builder at construction and its decoder on every append; the two choices must
 * agree, because builders are downcast without a check. Callers push rows, from a libpq result or
 * from a span of optional values, ask full() whether the batch is large enough, and call finish()
 * to take it. A value that doesn't decode stops the push with an error that names the column and
 * suggests a cast.
 */
#include "plugins/source-postgres/builders.h"

#include <climits>

#include "utf8/utf8.h"

#include "plugins/source-postgres/json_text.h"
#include "plugins/source-postgres/numeric.h"
#include "plugins/source-postgres/wire.h"
#include "qel-protocol/util.h"

namespace source_postgres::builders {
namespace {

using columns::Kind;

// Room for this many values (and bytes of text) before a builder grows.
constexpr std::int64_t kInitialValues = 1024;

// Time, timestamp and decimal builders are given the schema's type, since the kind alone doesn't
// settle such details as a decimal's scale. UUID, JSON, enum and NumericText values have no
// builder of their own and are stored as strings. A new kind needs a case here, or `b` is still
// null at the reserve below.
std::unique_ptr<columnar::ArrayBuilder> make_builder(const columns::Col& col, const columnar::DataTypePtr& type) {
  std::unique_ptr<columnar::ArrayBuilder> b;
  switch (col.kind) {
    case Kind::Bool: b = std::make_unique<columnar::BooleanBuilder>(); break;
    case Kind::Int2: b = std::make_unique<columnar::Int16Builder>(); break;
    case Kind::Int4: b = std::make_unique<columnar::Int32Builder>(); break;
    case Kind::Int8: b = std::make_unique<columnar::Int64Builder>(); break;
    case Kind::Float4: b = std::make_unique<columnar::FloatBuilder>(); break;
    case Kind::Float8: b = std::make_unique<columnar::DoubleBuilder>(); break;
    case Kind::Date: b = std::make_unique<columnar::Date32Builder>(); break;
    case Kind::Time: b = std::make_unique<columnar::Time64Builder>(type); break;
    case Kind::Timestamp: case Kind::Timestamptz: b = std::make_unique<columnar::TimestampBuilder>(type); break;
    case Kind::Decimal: b = std::make_unique<columnar::Decimal128Builder>(type); break;
    case Kind::Bytea: {
      auto binary = std::make_unique<columnar::BinaryBuilder>();
      binary->reserve_data(kInitialValues);
      b = std::move(binary);
      break;
    }
    case Kind::Text: case Kind::Uuid: case Kind::Json: case Kind::Jsonb: case Kind::NumericText: case Kind::Enum: {
      auto text = std::make_unique<columnar::StringBuilder>();
      text->reserve_data(kInitialValues);
      b = std::move(text);
      break;
    }
  }
  b->reserve(kInitialValues);
  return b;
}

// An unchecked cast: B must be the class make_builder chose for the same column's kind. Changing a
// builder there means changing the matching case in append too.
template <class B>
B& as(const std::unique_ptr<columnar::ArrayBuilder>& b) {
  return static_cast<B&>(*b);
}

// The server's name of the type a kind reads, for failure texts.
std::string_view type_name(Kind kind) {
  switch (kind) {
    case Kind::Bool: return "boolean";
    case Kind::Int2: return "smallint";
    case Kind::Int4: return "integer";
    case Kind::Int8: return "bigint";
    case Kind::Float4: return "real";
    case Kind::Float8: return "double precision";
    case Kind::Text: return "text";
    case Kind::Date: return "date";
    case Kind::Time: return "time";
    case Kind::Timestamp: return "timestamp";
    case Kind::Timestamptz: return "timestamptz";
    case Kind::Uuid: return "uuid";
    case Kind::Json: return "json";
    case Kind::Jsonb: return "jsonb";
    case Kind::Bytea: return "bytea";
    case Kind::Decimal: case Kind::NumericText: return "numeric";
    case Kind::Enum: return "enum";
  }
  return "unknown";
}

// What a value that didn't decode holds, when the user can do something
// about it: the server's infinities, timestamps past the last microsecond
// that 64 bits count from 1970, text that isn't UTF-8.
std::optional<std::string_view> unreadable(Kind kind, std::string_view bytes) {
  // Meant for bytes that have already failed to decode; it only looks for a reason worth telling.
  // A result of none makes refused() fall back to its general message.
  switch (kind) {
    case Kind::Date:
      if (auto days = wire::big_endian<std::int32_t>(bytes)) {
        if (*days == INT32_MAX) return "infinity";
        if (*days == INT32_MIN) return "-infinity";
      }
      return std::nullopt;
    case Kind::Timestamp: case Kind::Timestamptz:
      if (auto micros = wire::big_endian<std::int64_t>(bytes)) {
        if (*micros == INT64_MAX) return "infinity";
        if (*micros == INT64_MIN) return "-infinity";
        // The server counts microseconds from 2000, the column from 1970, so decoding adds
        // 946684800000000. A positive value that failed therefore overflowed: anything above
        // 9222425352054775807 does.
        if (*micros > 0) return "a timestamp after 294247-01-10 04:00:54.775807";
      }
      return std::nullopt;
    case Kind::Text:
      return "text that isn't valid UTF-8";
    default:
      return std::nullopt;
  }
}

}  // namespace

// `cols` and the schema's fields run in parallel: index i means the same column in both and in
// builders_. byte_builders_ only borrows pointers to the text and bytes builders that builders_
// owns, so that full() can add up their sizes.
Builders::Builders(std::vector<columns::Col> cols, columnar::SchemaPtr schema)
    : cols_(std::move(cols)), schema_(std::move(schema)) {
  builders_.reserve(cols_.size());
  for (std::size_t i = 0; i < cols_.size(); ++i) {
    builders_.push_back(make_builder(cols_[i], schema_->field(static_cast<int>(i))->type()));
    // Every kind read as text or bytes has a 32-bit-offset builder.
    if (builders_.back()->type()->is_binary_like())
      byte_builders_.push_back(static_cast<const columnar::BaseBinaryBuilder<std::int32_t>*>(builders_.back().get()));
  }
}

// Appends one value or null to every column. An error leaves the columns before the failing one a
// value longer than the rest, so the batch can't be continued after it.
result::Result<void> Builders::push(const PGresult* res, int row) {
  for (std::size_t i = 0; i < cols_.size(); ++i) {
    const int col = static_cast<int>(i);
    // Asked first because libpq returns an empty string of length 0 for a null, which would
    // otherwise pass for an empty text.
    if (PQgetisnull(res, row, col)) {
      builders_[i]->append_null();
      continue;
    }
    // The length comes from libpq, not from a terminator, since binary values may contain zero
    // bytes.
    const std::string_view bytes(PQgetvalue(res, row, col), static_cast<std::size_t>(PQgetlength(res, row, col)));
    if (auto done = append(i, bytes); !done) return done;
  }
  return {};
}

// The same for values already split out of a row. `row` must have an entry for each column, as its
// size isn't checked.
result::Result<void> Builders::push(std::span<const std::optional<std::string_view>> row) {
  for (std::size_t i = 0; i < cols_.size(); ++i) {
    if (!row[i]) {
      builders_[i]->append_null();
      continue;
    }
    if (auto done = append(i, *row[i]); !done) return done;
  }
  return {};
}

// Builds the error for a value append() couldn't store. An infinite date in column d gives "column
// `d` holds infinity, which a date column can't carry; cast it in the query, e.g. `d::text`".
tl::unexpected<result::Error> Builders::refused(std::size_t i, std::string_view bytes) const {
  const auto kind = cols_[i].kind;
  const std::string& name = schema_->field(static_cast<int>(i))->name();
  // Text that isn't UTF-8 (from a SQL_ASCII database) still reads as bytes.
  const std::string_view cast = kind == Kind::Text ? "bytea" : "text";
  if (auto what = unreadable(kind, bytes)) {
    return result::fail("column `{}` holds {}, which a {} column can't carry; cast it in the query, e.g. `{}::{}`",
                        name, *what, type_name(kind), name, cast);
  }
  return result::fail("error deserializing column `{}`: {} bytes that aren't a {} value; cast it in the query, "
                      "e.g. `{}::{}`",
                      name, bytes.size(), type_name(kind), name, cast);
}

// Decodes one non-null value by its column's kind and appends it. Nothing reaches the builder
// unless decoding succeeded, so a refused value adds no entry.
result::Result<void> Builders::append(std::size_t i, std::string_view bytes) {
  auto bad = [&] { return refused(i, bytes); };
  const auto& b = builders_[i];
  switch (cols_[i].kind) {
    case Kind::Bool: {
      auto v = wire::boolean(bytes);
      if (!v) return bad();
      as<columnar::BooleanBuilder>(b).append(*v);
      return {};
    }
    case Kind::Int2: {
      auto v = wire::big_endian<std::int16_t>(bytes);
      if (!v) return bad();
      as<columnar::Int16Builder>(b).append(*v);
      return {};
    }
    case Kind::Int4: {
      auto v = wire::big_endian<std::int32_t>(bytes);
      if (!v) return bad();
      as<columnar::Int32Builder>(b).append(*v);
      return {};
    }
    case Kind::Int8: {
      auto v = wire::big_endian<std::int64_t>(bytes);
      if (!v) return bad();
      as<columnar::Int64Builder>(b).append(*v);
      return {};
    }
    case Kind::Float4: {
      auto v = wire::float4(bytes);
      if (!v) return bad();
      as<columnar::FloatBuilder>(b).append(*v);
      return {};
    }
    case Kind::Float8: {
      auto v = wire::float8(bytes);
      if (!v) return bad();
      as<columnar::DoubleBuilder>(b).append(*v);
      return {};
    }
    case Kind::Date: {
      auto v = wire::date(bytes);
      if (!v) return bad();
      as<columnar::Date32Builder>(b).append(*v);
      return {};
    }
    case Kind::Time: {
      auto v = wire::time(bytes);
      if (!v) return bad();
      as<columnar::Time64Builder>(b).append(*v);
      return {};
    }
    case Kind::Timestamp: case Kind::Timestamptz: {
      auto v = wire::timestamp(bytes);
      if (!v) return bad();
      as<columnar::TimestampBuilder>(b).append(*v);
      return {};
    }
    case Kind::Uuid: {
      char text[36];
      if (!wire::uuid(bytes, text)) return bad();
      // The buffer has exactly the 36 characters of a hyphenated UUID and no terminator, so the
      // length is passed explicitly.
      as<columnar::StringBuilder>(b).append(std::string_view(text, sizeof text));
      return {};
    }
    case Kind::Text: {
      if (!utf8::valid(bytes)) return bad();
      as<columnar::StringBuilder>(b).append(bytes);
      return {};
    }
    case Kind::Json: case Kind::Jsonb: {
      if (cols_[i].kind == Kind::Jsonb) {
        // The empty test has to come first, as front() on an empty view is undefined. The version
        // byte is then cut off, leaving plain JSON text for the code shared with json.
        if (bytes.empty() || bytes.front() != '\1') return bad();  // format version 1
        bytes.remove_prefix(1);
      }
      // scratch_ is shared by several kinds and still holds the last value written to it.
      scratch_.clear();
      if (!utf8::valid(bytes) || !json_text::compact(bytes, scratch_)) return bad();
      as<columnar::StringBuilder>(b).append(scratch_);
      return {};
    }
    case Kind::Bytea: {
      as<columnar::BinaryBuilder>(b).append(bytes);
      return {};
    }
    case Kind::Decimal: {
      const auto raw = std::as_bytes(std::span(bytes));
      // Tries to go straight from the wire digits to an integer at the column's scale. At scale 2,
      // for instance, 12.5 is stored as 1250.
      if (auto fast = numeric::scaled(raw, cols_[i].scale)) {
        as<columnar::Decimal128Builder>(b).append(columnar::Decimal128(*fast));
        return {};
      }
      // The slower way, through decimal text, when the direct conversion gives no result. Bytes
      // that aren't a numeric get the usual refusal, while a number that doesn't convert at this
      // scale returns the error of scaled_decimal itself.
      if (!numeric::from_sql(std::as_bytes(std::span(bytes)), scratch_)) return bad();
      auto scaled = qel_protocol::util::scaled_decimal(scratch_, cols_[i].scale);
      if (!scaled) return tl::unexpected(scaled.error());
      as<columnar::Decimal128Builder>(b).append(columnar::Decimal128(*scaled));
      return {};
    }
    case Kind::NumericText: {
      if (!numeric::from_sql(std::as_bytes(std::span(bytes)), scratch_)) return bad();
      as<columnar::StringBuilder>(b).append(scratch_);
      return {};
    }
    case Kind::Enum: {
      // Unlike a text column, an enum label that isn't valid UTF-8 is not refused: it is converted
      // lossily, so this case doesn't fail.
      scratch_.clear();
      utf8::append_lossy(bytes, scratch_);
      as<columnar::StringBuilder>(b).append(scratch_);
      return {};
    }
  }
  return bad();
}

// True once either limit is reached. Only text and bytes columns are summed, because the row limit
// already bounds those of fixed width. It looks at what has been pushed, so the last row may carry
// a batch past kBatchBytes.
bool Builders::full() const {
  if (rows() >= kBatchRows) return true;
  std::int64_t bytes = 0;
  for (const auto* b : byte_builders_) bytes += b->value_data_length();
  return bytes >= kBatchBytes;
}

result::Result<columnar::RecordBatch> Builders::finish() {
  // Read before the loop, while the builders still hold their values.
  const std::int64_t n = rows();
  std::vector<columnar::ArrayPtr> arrays;
  arrays.reserve(builders_.size());
  for (auto& b : builders_) arrays.push_back(b->finish());
  return columnar::RecordBatch::make(schema_, n, std::move(arrays));
}

}  // namespace source_postgres::builders
