// The IPC writing side: schema metadata, record batch bodies, message
// framing, and the stream writer.

#include <cstring>

#include "columnar/internal/ipc_format.h"
#include "columnar/ipc.h"

namespace columnar::ipc {
namespace detail {
namespace {

// The switch has no default, so compilers can warn when a unit is added but not handled. The
// return after it is reached only by a value outside the enumerators.
fb::TimeUnit to_fb(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::Second: return fb::TimeUnit::SECOND;
    case TimeUnit::Millisecond: return fb::TimeUnit::MILLISECOND;
    case TimeUnit::Microsecond: return fb::TimeUnit::MICROSECOND;
    case TimeUnit::Nanosecond: return fb::TimeUnit::NANOSECOND;
  }
  return fb::TimeUnit::SECOND;
}

// The format counts bits where DataType counts bytes, so a 4-byte signed type becomes 32 and true.
// Dictionary index types are described this way too.
flatbuffers::Offset<fb::Int> write_int(flatbuffers::FlatBufferBuilder& fbb, const DataType& type) {
  return fb::CreateInt(fbb, type.byte_width() * 8, type.is_signed_integer());
}

// The type union member for a plain (non-dictionary) type.
std::pair<fb::Type, flatbuffers::Offset<void>> write_type(flatbuffers::FlatBufferBuilder& fbb,
                                                          const DataType& type) {
  // Each case builds a complete table in fbb, so no other table may be under construction during
  // the call; FlatBuffers doesn't allow nesting.
  switch (type.id()) {
    case TypeId::Null: return {fb::Type::Null, fb::CreateNull(fbb).Union()};
    case TypeId::Boolean: return {fb::Type::Bool, fb::CreateBool(fbb).Union()};
    case TypeId::Int8:
    case TypeId::Int16:
    case TypeId::Int32:
    case TypeId::Int64:
    case TypeId::UInt8:
    case TypeId::UInt16:
    case TypeId::UInt32:
    case TypeId::UInt64: return {fb::Type::Int, write_int(fbb, type).Union()};
    case TypeId::Float32:
      return {fb::Type::FloatingPoint, fb::CreateFloatingPoint(fbb, fb::Precision::SINGLE).Union()};
    case TypeId::Float64:
      return {fb::Type::FloatingPoint, fb::CreateFloatingPoint(fbb, fb::Precision::DOUBLE).Union()};
    case TypeId::Utf8: return {fb::Type::Utf8, fb::CreateUtf8(fbb).Union()};
    case TypeId::LargeUtf8: return {fb::Type::LargeUtf8, fb::CreateLargeUtf8(fbb).Union()};
    case TypeId::Binary: return {fb::Type::Binary, fb::CreateBinary(fbb).Union()};
    case TypeId::LargeBinary: return {fb::Type::LargeBinary, fb::CreateLargeBinary(fbb).Union()};
    case TypeId::Date32: return {fb::Type::Date, fb::CreateDate(fbb, fb::DateUnit::DAY).Union()};
    case TypeId::Date64:
      return {fb::Type::Date, fb::CreateDate(fbb, fb::DateUnit::MILLISECOND).Union()};
    case TypeId::Time32:
      return {fb::Type::Time, fb::CreateTime(fbb, to_fb(type.unit()), 32).Union()};
    case TypeId::Time64:
      return {fb::Type::Time, fb::CreateTime(fbb, to_fb(type.unit()), 64).Union()};
    case TypeId::Timestamp: {
      // An offset of 0 leaves the field out of the table, which keeps a timestamp without a
      // timezone apart from one whose timezone is an empty string.
      auto tz = type.timezone() ? fbb.CreateString(*type.timezone()) : flatbuffers::Offset<flatbuffers::String>();
      return {fb::Type::Timestamp, fb::CreateTimestamp(fbb, to_fb(type.unit()), tz).Union()};
    }
    case TypeId::Decimal128:
      return {fb::Type::Decimal,
              fb::CreateDecimal(fbb, type.precision(), type.scale(), 128).Union()};
    case TypeId::Float16:
      return {fb::Type::FloatingPoint, fb::CreateFloatingPoint(fbb, fb::Precision::HALF).Union()};
    case TypeId::Duration:
      return {fb::Type::Duration, fb::CreateDuration(fbb, to_fb(type.unit())).Union()};
    case TypeId::Interval: {
      // A unit that is neither YearMonth nor DayTime is written as MONTH_DAY_NANO.
      const auto unit = type.interval_unit() == IntervalUnit::YearMonth ? fb::IntervalUnit::YEAR_MONTH
                        : type.interval_unit() == IntervalUnit::DayTime ? fb::IntervalUnit::DAY_TIME
                                                                        : fb::IntervalUnit::MONTH_DAY_NANO;
      return {fb::Type::Interval, fb::CreateInterval(fbb, unit).Union()};
    }
    case TypeId::FixedSizeBinary:
      return {fb::Type::FixedSizeBinary, fb::CreateFixedSizeBinary(fbb, type.byte_width()).Union()};
    case TypeId::Decimal256:
      return {fb::Type::Decimal,
              fb::CreateDecimal(fbb, type.precision(), type.scale(), 256).Union()};
    // Callers pass the value type of a dictionary instead, as write_schema does. A dictionary type
    // given here ends up as NONE with no table.
    case TypeId::Dictionary: break;
  }
  return {fb::Type::NONE, 0};
}

flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<fb::KeyValue>>> write_metadata(
    flatbuffers::FlatBufferBuilder& fbb, const KeyValueMetadata& metadata) {
  // A zero offset leaves the field out, so empty metadata takes no space and looks the same as
  // none.
  if (metadata.empty()) return 0;
  std::vector<flatbuffers::Offset<fb::KeyValue>> pairs;
  for (const auto& [k, v] : metadata)
    pairs.push_back(fb::CreateKeyValue(fbb, fbb.CreateString(k), fbb.CreateString(v)));
  return fbb.CreateVector(pairs);
}

// One column's part of a record batch body.
struct BodyWriter {
  // Nodes and buffers carry no names. They are matched to columns by position, so columns must be
  // added in schema order.
  std::vector<fb::FieldNode> nodes;
  std::vector<fb::Buffer> buffers;
  // These are views, not copies. The batch's arrays and this object have to stay alive until the
  // message is written.
  std::vector<std::span<const std::byte>> parts;
  std::vector<Buffer> keep;  // buffers made for this body (shifted bitmaps, rebased offsets)
  // Counts the body bytes so far with their padding, so it is a multiple of kBodyAlignment between
  // calls and gives the next buffer's offset.
  int64_t length = 0;

  // Holding on to the buffer keeps the viewed memory alive after the temporary passed in by the
  // caller is gone.
  void add(const Buffer& b) {
    keep.push_back(b);
    add_view(b.span());
  }
  void add_view(std::span<const std::byte> bytes) {
    // Records the size without padding, while length moves on past it. With 64-byte alignment, 5
    // bytes added at length 64 are listed as offset 64 and size 5, followed by 59 zeros, and
    // length becomes 128. An empty view gets an entry but adds no bytes.
    buffers.emplace_back(length, static_cast<int64_t>(bytes.size()));
    parts.push_back(bytes);
    const int64_t size = static_cast<int64_t>(bytes.size());
    const int64_t pad = padded(size, kBodyAlignment) - size;
    if (pad) parts.push_back(std::span<const std::byte>(zeros(), static_cast<std::size_t>(pad)));
    length += size + pad;
  }
  // One static block serves all padding, as a pad is shorter than kBodyAlignment. Being static, it
  // outlives the views that point at it.
  static const std::byte* zeros() {
    static const std::byte block[kBodyAlignment] = {};
    return block;
  }

  void add_bitmap(const Buffer& bitmap, int64_t offset, int64_t count) {
    // A bitmap can be used in place only if its first bit starts a byte. For offset 8 and count 20
    // the view is 3 bytes from byte 1; for offset 5 the bits are moved into a new buffer so that
    // row 0 lands on bit 0.
    if (offset % 8 == 0)
      add_view(bitmap.span().subspan(static_cast<std::size_t>(offset / 8),
                                     static_cast<std::size_t>(bits::bytes_for(count))));
    else
      add(bits::copy_range(bitmap.data(), offset, count));
  }

  template <class Offset>
  void add_binary(const ArrayData& d) {
    // There is one more offset than there are rows, so the buffer must hold an entry at d.offset
    // even when the length is 0.
    const Offset* o = d.buffers[1].data_as<Offset>() + d.offset;
    const auto count = static_cast<std::size_t>(d.length + 1);
    if (o[0] == 0) {
      add_view(std::as_bytes(std::span<const Offset>(o, count)));
    } else {
      BufferBuilder rebased;
      rebased.resize(count * sizeof(Offset));
      auto* out = rebased.mutable_data_as<Offset>();
      // Written offsets start at 0, because only this slice's bytes go into the body. Offsets 3,
      // 5, 9 become 0, 2, 6, and the data view below covers the 6 bytes from 3 up to 9.
      for (std::size_t i = 0; i < count; ++i) out[i] = o[i] - o[0];
      add(rebased.finish());
    }
    add_view(d.buffers[2].span().subspan(static_cast<std::size_t>(o[0]),
                                         static_cast<std::size_t>(o[d.length] - o[0])));
  }

  // Adds the node first, then validity, then the values. That order is fixed by the format, since
  // buffers are found only by counting.
  void add_column(const ArrayData& d) {
    nodes.emplace_back(d.length, d.null_count);
    // A Null column has a node but no buffers, not even a validity entry.
    if (d.type->id() == TypeId::Null) return;
    // The null count alone decides whether the bitmap is read, so it must be correct. Without
    // nulls an empty buffer still takes the validity slot; leaving it out would shift all the
    // buffers after it by one.
    if (d.null_count > 0)
      add_bitmap(d.buffers[0], d.offset, d.length);
    else
      add_view({});
    const DataType& type = *d.type;
    switch (type.id()) {
      case TypeId::Boolean: add_bitmap(d.buffers[1], d.offset, d.length); break;
      case TypeId::Utf8:
      case TypeId::Binary: add_binary<int32_t>(d); break;
      case TypeId::LargeUtf8:
      case TypeId::LargeBinary: add_binary<int64_t>(d); break;
      default: {
        // A dictionary column contributes only its indices here; its values travel in a message of
        // their own. With width 4, offset 5 and length 23 the view is 92 bytes starting at byte
        // 20.
        const int width = type.id() == TypeId::Dictionary ? type.index_type()->byte_width()
                                                          : type.byte_width();
        add_view(d.buffers[1].span().subspan(static_cast<std::size_t>(d.offset * width),
                                             static_cast<std::size_t>(d.length * width)));
      }
    }
  }
};

flatbuffers::Offset<fb::RecordBatch> write_batch_header(flatbuffers::FlatBufferBuilder& fbb,
                                                        const BodyWriter& body, int64_t rows) {
  // Both vectors must be finished before the table that refers to them is started. The row count
  // is passed separately, so it doesn't depend on there being a column.
  auto nodes = fbb.CreateVectorOfStructs(body.nodes);
  auto buffers = fbb.CreateVectorOfStructs(body.buffers);
  return fb::CreateRecordBatch(fbb, rows, nodes, buffers);
}

result::Result<Block> write_body_message(MessageSink& sink, flatbuffers::FlatBufferBuilder& fbb,
                                         fb::MessageHeader kind, flatbuffers::Offset<void> header,
                                         const BodyWriter& body) {
  // The body length recorded here includes padding, so a reader can step from one message to the
  // next.
  fbb.Finish(fb::CreateMessage(fbb, fb::MetadataVersion::V5, kind, header, body.length));
  return write_message(sink, {fbb.GetBufferPointer(), fbb.GetSize()}, body.parts, body.length);
}

}  // namespace

// Gives one entry per field, so the result can be indexed by column. Fields plain, dictionary,
// plain, dictionary get -1, 0, -1, 1.
std::vector<int64_t> assign_dictionary_ids(const Schema& schema) {
  std::vector<int64_t> ids;
  int64_t next = 0;
  for (const auto& f : schema.fields())
    ids.push_back(f->type()->id() == TypeId::Dictionary ? next++ : -1);
  return ids;
}

// Returns the same pointer when there is nothing to decode, which decoded_batch relies on to pass
// such batches through. Names, nullability and metadata are kept for the fields that change.
SchemaPtr decoded_schema(const SchemaPtr& schema) {
  std::vector<FieldPtr> fields;
  bool changed = false;
  for (const auto& f : schema->fields()) {
    if (f->type()->id() == TypeId::Dictionary) {
      fields.push_back(field(f->name(), f->type()->value_type(), f->nullable(), f->metadata()));
      changed = true;
    } else {
      fields.push_back(f);
    }
  }
  return changed ? columnar::schema(std::move(fields), schema->metadata()) : schema;
}

RecordBatch decoded_batch(const RecordBatch& batch, const SchemaPtr& decoded) {
  // Compares pointers, not contents. An equal schema held in another object takes the longer path
  // below, which still reuses the plain columns.
  if (decoded == batch.schema()) return batch;
  std::vector<ArrayPtr> columns;
  for (const auto& c : batch.columns())
    columns.push_back(c->type_id() == TypeId::Dictionary
                          ? static_cast<const DictionaryArray&>(*c).decode()
                          : c);
  // The result of make is used directly, so decoded must fit the batch: same columns in the same
  // order, with dictionary types replaced by their value types.
  return *RecordBatch::make(decoded, batch.num_rows(), std::move(columns));
}

flatbuffers::Offset<fb::Schema> write_schema(flatbuffers::FlatBufferBuilder& fbb,
                                             const Schema& schema,
                                             const std::vector<int64_t>& dictionary_ids) {
  std::vector<flatbuffers::Offset<fb::Field>> fields;
  for (int i = 0; i < schema.num_fields(); ++i) {
    const Field& f = *schema.field(i);
    const DataType& type = *f.type();
    flatbuffers::Offset<fb::DictionaryEncoding> encoding = 0;
    // A dictionary field is declared with the type of its values. The index type, the id and the
    // ordering go into the separate encoding.
    const DataType& plain = type.id() == TypeId::Dictionary ? *type.value_type() : type;
    if (type.id() == TypeId::Dictionary)
      encoding = fb::CreateDictionaryEncoding(fbb, dictionary_ids[i],
                                              write_int(fbb, *type.index_type()), type.ordered());
    // The strings, vectors and type table have to be complete before CreateField starts the table
    // that refers to them.
    auto name = fbb.CreateString(f.name());
    auto [kind, member] = write_type(fbb, plain);
    // None of the types handled here are nested, so the list is empty, but it is still written.
    auto children = fbb.CreateVector(std::vector<flatbuffers::Offset<fb::Field>>{});
    auto metadata = write_metadata(fbb, f.metadata());
    fields.push_back(
        fb::CreateField(fbb, name, f.nullable(), kind, member, encoding, children, metadata));
  }
  auto field_vector = fbb.CreateVector(fields);
  auto metadata = write_metadata(fbb, schema.metadata());
  return fb::CreateSchema(fbb, fb::Endianness::Little, field_vector, metadata);
}

result::Result<Block> write_message(MessageSink& sink, std::span<const uint8_t> metadata,
                                    std::span<const std::span<const std::byte>> body,
                                    int64_t body_length) {
  // Positions are relative to where the stream began, so alignment holds even if other bytes come
  // first in the sink.
  const int64_t start = sink.out.position() - sink.base;
  // Pad the flatbuffer so the body starts on a 64-byte boundary.
  const int64_t unpadded = start + 8 + static_cast<int64_t>(metadata.size());
  // With start 0 and 200 bytes of metadata, unpadded is 208 and rounds up to 256, so meta_length
  // is 248 and the body starts at 256.
  const int64_t meta_length =
      static_cast<int64_t>(metadata.size()) + padded(unpadded, kBodyAlignment) - unpadded;
  // The length sent includes the padding but not these 8 bytes, so a reader skips straight from
  // the metadata to the body.
  uint32_t prefix[2] = {kContinuation, static_cast<uint32_t>(meta_length)};
  static const std::byte zeros[kBodyAlignment] = {};
  io::OutputStream& out = sink.out;
  if (auto ok = out.write(std::as_bytes(std::span(prefix))); !ok) return tl::unexpected(ok.error());
  if (auto ok = out.write(std::as_bytes(metadata)); !ok) return tl::unexpected(ok.error());
  if (auto ok = out.write({zeros, static_cast<std::size_t>(meta_length) - metadata.size()}); !ok)
    return tl::unexpected(ok.error());
  // The parts must already include their padding and add up to body_length; nothing here compares
  // the two.
  for (const auto& part : body)
    if (auto ok = out.write(part); !ok) return tl::unexpected(ok.error());
  // The second value covers prefix, metadata and padding, so adding it to start gives the position
  // of the body: 8 + 248 = 256 in the example above.
  return Block{start, static_cast<int32_t>(8 + meta_length), body_length};
}

// A schema message has no body, so both its parts and its body length are empty. The 1024 is only
// a starting size for the builder, which grows when needed.
result::Result<Block> write_schema_message(MessageSink& sink, const Schema& schema,
                                           const std::vector<int64_t>& dictionary_ids) {
  flatbuffers::FlatBufferBuilder fbb(1024);
  auto header = write_schema(fbb, schema, dictionary_ids);
  fbb.Finish(fb::CreateMessage(fbb, fb::MetadataVersion::V5, fb::MessageHeader::Schema,
                               header.Union(), 0));
  return write_message(sink, {fbb.GetBufferPointer(), fbb.GetSize()}, {}, 0);
}

// Sends the dictionaries that changed, then the batch that refers to them, since a reader needs
// the values before the indices. The Block returned is that of the record batch message, not of a
// dictionary.
result::Result<Block> write_batch_messages(MessageSink& sink, const RecordBatch& batch,
                                           const std::vector<int64_t>& dictionary_ids,
                                           std::vector<std::shared_ptr<const ArrayData>>& sent) {
  // On the first call this fills sent with null pointers, so every dictionary is sent. Later calls
  // leave the entries as they are.
  sent.resize(dictionary_ids.size());
  for (int i = 0; i < batch.num_columns(); ++i) {
    const auto& data = batch.column(i)->data();
    // Dictionaries are compared by address, so equal values held in another object are sent again.
    // Slices that share one dictionary send it once.
    if (data->type->id() != TypeId::Dictionary || sent[i] == data->dictionary) continue;
    BodyWriter body;
    body.add_column(*data->dictionary);
    flatbuffers::FlatBufferBuilder fbb(512);
    auto values = write_batch_header(fbb, body, data->dictionary->length);
    // The final false marks this as a full replacement for the id, not an addition to earlier
    // values.
    auto header = fb::CreateDictionaryBatch(fbb, dictionary_ids[i], values, false);
    if (auto ok = write_body_message(sink, fbb, fb::MessageHeader::DictionaryBatch,
                                     header.Union(), body);
        !ok)
      return ok;
    // Recorded only after a successful write. Holding the pointer also keeps the dictionary alive,
    // so a new one can't appear at the same address and be mistaken for it.
    sent[i] = data->dictionary;
  }
  BodyWriter body;
  for (const auto& column : batch.columns()) body.add_column(*column->data());
  flatbuffers::FlatBufferBuilder fbb(512 + 64 * batch.columns().size());
  auto header = write_batch_header(fbb, body, batch.num_rows());
  return write_body_message(sink, fbb, fb::MessageHeader::RecordBatch, header.Union(), body);
}

// A length of 0 after the continuation word tells the reader to stop. The sink is flushed but
// stays open, as it belongs to the caller.
result::Result<void> write_end_of_stream(io::OutputStream& sink) {
  const uint32_t marker[2] = {kContinuation, 0};
  if (auto ok = sink.write(std::as_bytes(std::span(marker))); !ok) return ok;
  return sink.flush();
}

}  // namespace detail

struct StreamWriter::Impl {
  // Refers to the caller's output stream, which therefore has to outlive the writer.
  detail::MessageSink sink;
  SchemaPtr schema;
  std::vector<int64_t> dictionary_ids;
  std::vector<std::shared_ptr<const ArrayData>> sent;
  bool closed = false;
};

// These members are defined here because unique_ptr needs the complete Impl to destroy it. A
// writer that has been moved from has no Impl and may only be destroyed or assigned to.
StreamWriter::StreamWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StreamWriter::StreamWriter(StreamWriter&&) noexcept = default;
StreamWriter& StreamWriter::operator=(StreamWriter&&) noexcept = default;
StreamWriter::~StreamWriter() = default;

result::Result<StreamWriter> StreamWriter::open(io::OutputStream& sink, SchemaPtr schema) {
  // The ids are worked out before schema is moved into Impl on the next line.
  auto ids = detail::assign_dictionary_ids(*schema);
  // The sink's position is taken before anything is written and becomes the base for all later
  // alignment.
  auto impl = std::unique_ptr<Impl>(new Impl{{sink, sink.position()}, std::move(schema), std::move(ids), {}});
  if (auto ok = detail::write_schema_message(impl->sink, *impl->schema, impl->dictionary_ids); !ok)
    return tl::unexpected(ok.error());
  return StreamWriter(std::move(impl));
}

result::Result<void> StreamWriter::write(const RecordBatch& batch) {
  if (impl_->closed) return result::fail("the stream writer is closed");
  // The ids and the sent list are indexed by column, so a batch with other fields would be written
  // under the wrong ones.
  if (!batch.schema()->equals(*impl_->schema))
    return result::fail("the batch's schema doesn't match the stream's");
  // Nothing is rolled back on failure, so part of a message may already be in the sink.
  if (auto ok = detail::write_batch_messages(impl_->sink, batch, impl_->dictionary_ids, impl_->sent);
      !ok)
    return tl::unexpected(ok.error());
  return {};
}

result::Result<void> StreamWriter::close() {
  if (impl_->closed) return {};
  // Set before the marker is written, so the marker is attempted at most once and further calls do
  // nothing. The destructor doesn't close, so a caller who wants the marker must call this.
  impl_->closed = true;
  return detail::write_end_of_stream(impl_->sink.out);
}

result::Result<Buffer> write_stream(const RecordBatch& batch) {
  io::BufferOutputStream out;
  // Allows 4096 bytes for metadata plus each buffer and its padding, to avoid regrowing the
  // output. It is only a guess: a slice counts its whole buffers, and dictionary values aren't
  // counted.
  std::size_t estimate = 4096;
  for (const auto& c : batch.columns())
    for (const auto& b : c->data()->buffers) estimate += b.size() + detail::kBodyAlignment;
  out.reserve(estimate);
  auto writer = StreamWriter::open(out, batch.schema());
  if (!writer) return tl::unexpected(writer.error());
  if (auto ok = writer->write(batch); !ok) return tl::unexpected(ok.error());
  if (auto ok = writer->close(); !ok) return tl::unexpected(ok.error());
  return out.finish();
}

}  // namespace columnar::ipc
