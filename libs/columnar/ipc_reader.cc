// The IPC reading side: message framing, schema metadata, record batch
// bodies, and the stream reader. Every length and offset read from the
// input is checked before it is used.

#include <array>
#include <cstring>

#include <fmt/core.h>

#include "columnar/builder.h"
#include "columnar/internal/ipc_format.h"
#include "columnar/ipc.h"

namespace columnar::ipc {
namespace detail {
namespace {

// Flatbuffers tables nest only a few levels here; the caps bound the work a
// hostile message can cause.
constexpr flatbuffers::uoffset_t kMaxDepth = 64;
// FileReader::open passes the same two limits as literals when it verifies a footer, so a change
// here has to be made there too.
constexpr flatbuffers::uoffset_t kMaxTables = 1'000'000;

uint32_t load_u32(const std::byte* p) {
  uint32_t v;
  // Copied and not read through a cast pointer, because a length can lie at any address in the
  // input.
  std::memcpy(&v, p, 4);
  return v;
}

result::Result<TimeUnit> from_fb(fb::TimeUnit unit) {
  switch (unit) {
    case fb::TimeUnit::SECOND: return TimeUnit::Second;
    case fb::TimeUnit::MILLISECOND: return TimeUnit::Millisecond;
    case fb::TimeUnit::MICROSECOND: return TimeUnit::Microsecond;
    case fb::TimeUnit::NANOSECOND: return TimeUnit::Nanosecond;
  }
  // The value comes from the input and may be outside the enumeration, so the switch can fall
  // through to here.
  return result::fail("unknown time unit {}", static_cast<int>(unit));
}

// An absent table is reported as an error, because both the field type and the index type of a
// dictionary pass through here.
result::Result<DataTypePtr> int_type(const fb::Int* t) {
  if (!t) return result::fail("integer type without its description");
  const bool s = t->is_signed();
  // Only widths with a matching array type are accepted; a width of 24, for example, ends in the
  // error below.
  switch (t->bitWidth()) {
    case 8: return s ? int8() : uint8();
    case 16: return s ? int16() : uint16();
    case 32: return s ? int32() : uint32();
    case 64: return s ? int64() : uint64();
  }
  return result::fail("unsupported integer width {}", t->bitWidth());
}

// Maps a field's type description to a DataType. Where the description table is missing, the case
// breaks out of the switch, so these fields share the final "unsupported" error and no null
// pointer is followed.
result::Result<DataTypePtr> field_type(const fb::Field& f) {
  switch (f.type_type()) {
    case fb::Type::Null: return null();
    case fb::Type::Bool: return boolean();
    case fb::Type::Int: return int_type(f.type_as_Int());
    case fb::Type::FloatingPoint: {
      const auto* t = f.type_as_FloatingPoint();
      if (t && t->precision() == fb::Precision::SINGLE) return float32();
      if (t && t->precision() == fb::Precision::DOUBLE) return float64();
      if (t && t->precision() == fb::Precision::HALF) return float16();
      break;
    }
    case fb::Type::Utf8: return utf8();
    case fb::Type::LargeUtf8: return large_utf8();
    case fb::Type::Binary: return binary();
    case fb::Type::LargeBinary: return large_binary();
    case fb::Type::Date: {
      const auto* t = f.type_as_Date();
      if (!t) break;
      return t->unit() == fb::DateUnit::DAY ? date32() : date64();
    }
    case fb::Type::Time: {
      const auto* t = f.type_as_Time();
      if (!t) break;
      auto unit = from_fb(t->unit());
      if (!unit) return tl::unexpected(unit.error());
      // A day has 86,400,000 milliseconds, which fits into 32 bits, but 86,400,000,000
      // microseconds, which doesn't. Each unit therefore goes with exactly one width, and any
      // other pair is refused.
      const bool seconds_or_millis = *unit == TimeUnit::Second || *unit == TimeUnit::Millisecond;
      if (t->bitWidth() == 32 && seconds_or_millis) return time32(*unit);
      if (t->bitWidth() == 64 && !seconds_or_millis) return time64(*unit);
      return result::fail("a {}-bit time can't be in {}s", t->bitWidth(), to_string(*unit));
    }
    case fb::Type::Timestamp: {
      const auto* t = f.type_as_Timestamp();
      if (!t) break;
      auto unit = from_fb(t->unit());
      if (!unit) return tl::unexpected(unit.error());
      // An absent timezone stays distinct from an empty one: the first leaves the optional unset.
      std::optional<std::string> tz;
      if (t->timezone()) tz = t->timezone()->str();
      return timestamp(*unit, std::move(tz));
    }
    case fb::Type::Decimal: {
      const auto* t = f.type_as_Decimal();
      if (!t) break;
      if (t->bitWidth() != 128 && t->bitWidth() != 256)
        return result::fail("unsupported Arrow type `Decimal{}`", t->bitWidth());
      // The largest number of decimal digits that always fits: 38 in 128 bits and 76 in 256. The
      // scale may be negative, down to the same limit.
      const int max = t->bitWidth() == 128 ? 38 : 76;
      if (t->precision() < 1 || t->precision() > max || t->scale() < -max || t->scale() > max)
        return result::fail("decimal precision {} and scale {} are out of range", t->precision(),
                            t->scale());
      return t->bitWidth() == 128 ? decimal128(t->precision(), t->scale())
                                  : decimal256(t->precision(), t->scale());
    }
    case fb::Type::Duration: {
      const auto* t = f.type_as_Duration();
      if (!t) break;
      auto unit = from_fb(t->unit());
      if (!unit) return tl::unexpected(unit.error());
      return duration(*unit);
    }
    case fb::Type::Interval: {
      const auto* t = f.type_as_Interval();
      if (!t) break;
      switch (t->unit()) {
        case fb::IntervalUnit::YEAR_MONTH: return interval(IntervalUnit::YearMonth);
        case fb::IntervalUnit::DAY_TIME: return interval(IntervalUnit::DayTime);
        case fb::IntervalUnit::MONTH_DAY_NANO: return interval(IntervalUnit::MonthDayNano);
      }
      return result::fail("unknown interval unit {}", static_cast<int>(t->unit()));
    }
    case fb::Type::FixedSizeBinary: {
      const auto* t = f.type_as_FixedSizeBinary();
      if (!t) break;
      // The width is signed in the metadata, so this turns away negative values as well as zero.
      if (t->byteWidth() < 1) return result::fail("fixed-size binary width {} is invalid", t->byteWidth());
      return fixed_size_binary(t->byteWidth());
    }
    default: break;
  }
  return result::fail("unsupported Arrow type `{}`", fb::EnumNameType(f.type_type()));
}

KeyValueMetadata read_metadata(const flatbuffers::Vector<flatbuffers::Offset<fb::KeyValue>>* kvs) {
  KeyValueMetadata out;
  if (!kvs) return out;
  // A missing key or value becomes an empty string, so the pair and its place in the order are
  // kept.
  for (const auto* kv : *kvs)
    out.emplace_back(kv->key() ? kv->key()->str() : "", kv->value() ? kv->value()->str() : "");
  return out;
}

// Hands out a batch's buffers and field nodes in order, checking each.
class BodyReader {
 public:
  // Keeps references to both arguments, so they must outlive the reader. For each column, call
  // next_node and then next_buffer once per buffer, in schema order, and call check_all_used at
  // the end; the metadata holds flat lists that don't say which column an entry belongs to.
  BodyReader(const fb::RecordBatch& batch, const Buffer& body) : batch_(batch), body_(body) {}

  /// The next field node. A Null column's null count is implied (the Arrow
  /// JS writer sends -1 for some), so `check_nulls` is false for those.
  result::Result<fb::FieldNode> next_node(bool check_nulls) {
    const auto* nodes = batch_.nodes();
    if (!nodes || node_ >= nodes->size()) return result::fail("record batch has too few field nodes");
    const auto node = load_struct(*nodes, node_++);
    // Only the sign of the length is checked here; read_record_batch compares it with the batch's
    // row count afterwards.
    if (node.length() < 0 ||
        (check_nulls && (node.null_count() < 0 || node.null_count() > node.length())))
      return result::fail("field node length {} / null count {} is invalid", node.length(),
                          node.null_count());
    return node;
  }

  /// The next buffer, copied when its start is not a multiple of `align`.
  result::Result<Buffer> next_buffer(std::size_t align) {
    const auto* buffers = batch_.buffers();
    if (!buffers || buffer_ >= buffers->size())
      return result::fail("record batch has too few buffers");
    const auto b = load_struct(*buffers, buffer_++);
    const auto size = static_cast<int64_t>(body_.size());
    // Subtracting from `size` avoids the overflow that offset + length could cause. In a 100-byte
    // body, a buffer at 96 with 8 bytes is refused, since only 4 remain.
    if (b.offset() < 0 || b.length() < 0 || b.offset() > size || b.length() > size - b.offset())
      return result::fail("buffer at {} of {} bytes lies outside the {}-byte message body",
                          b.offset(), b.length(), size);
    Buffer out = body_.slice(static_cast<std::size_t>(b.offset()),
                             static_cast<std::size_t>(b.length()));
    // The arrays read their values through typed pointers, which need aligned addresses. Only a
    // buffer that is out of line is copied; an alignment of 1 skips the test.
    if (align > 1 && reinterpret_cast<uintptr_t>(out.data()) % align != 0)
      out = Buffer::copy_of(out.span());
    return out;
  }

  // Leftover entries mean the batch was laid out for a different schema, even if the columns read
  // so far looked plausible.
  result::Result<void> check_all_used() const {
    if (batch_.nodes() && node_ != batch_.nodes()->size())
      return result::fail("record batch has {} field nodes, expected {}", batch_.nodes()->size(), node_);
    if (batch_.buffers() && buffer_ != batch_.buffers()->size())
      return result::fail("record batch has {} buffers, expected {}", batch_.buffers()->size(), buffer_);
    return {};
  }

 private:
  const fb::RecordBatch& batch_;
  const Buffer& body_;
  flatbuffers::uoffset_t node_ = 0;
  flatbuffers::uoffset_t buffer_ = 0;
};

// A zero offset, standing in for the offsets of an empty array that a
// writer left out.
Buffer zero_offsets() {
  // Built once and shared by later calls. Eight zero bytes serve both 4-byte and 8-byte offsets.
  // The temporary array lives until the end of the full expression, long enough for copy_of to
  // copy it.
  static const Buffer zeros = Buffer::copy_of(std::span<const std::byte>(
      std::array<std::byte, 8>{}.data(), 8));
  return zeros;
}

// Takes one field node and then the column's buffers in the order of the format. The result holds
// validity at index 0, then either the values, or offsets at 1 and bytes at 2; the dictionary code
// relies on that last position. For a dictionary column, only the indices are read here.
result::Result<std::shared_ptr<ArrayData>> read_column(BodyReader& body, const DataTypePtr& type) {
  auto node = body.next_node(type->id() != TypeId::Null);
  if (!node) return tl::unexpected(node.error());
  auto data = std::make_shared<ArrayData>();
  data->type = type;
  data->length = node->length();
  data->null_count = node->null_count();
  // A Null column has no buffers in the message, so asking for one would take the next column's.
  // Its null count is set from the length, because the one sent wasn't checked.
  if (type->id() == TypeId::Null) {
    data->null_count = data->length;
    return data;
  }
  // Validity bits are read bytewise, so any address will do.
  auto validity = body.next_buffer(1);
  if (!validity) return tl::unexpected(validity.error());
  // With no nulls the bitmap carries nothing; some writers send it anyway.
  data->buffers.push_back(data->null_count == 0 ? Buffer{} : *validity);
  // A dictionary column is stored in the layout of its index type; read_record_batch attaches the
  // values.
  const DataType& plain = type->id() == TypeId::Dictionary ? *type->index_type() : *type;
  if (plain.is_binary_like()) {
    const std::size_t width = plain.has_large_offsets() ? 8 : 4;
    auto offsets = body.next_buffer(width);
    if (!offsets) return tl::unexpected(offsets.error());
    auto values = body.next_buffer(1);
    if (!values) return tl::unexpected(values.error());
    data->buffers.push_back(data->length == 0 && offsets->size() < width ? zero_offsets() : *offsets);
    data->buffers.push_back(*values);
  } else {
    auto values = body.next_buffer(static_cast<std::size_t>(plain.value_alignment()));
    if (!values) return tl::unexpected(values.error());
    data->buffers.push_back(*values);
  }
  return data;
}

}  // namespace

// Checks the metadata and pairs it with the body, whose length is not compared with the header
// here. `header` points into `metadata`, so the returned Message has to keep the two together.
result::Result<Message> verify_message(Buffer metadata, Buffer body) {
  // The copy is made before verification, so `header` is taken from the aligned bytes.
  if (reinterpret_cast<uintptr_t>(metadata.data()) % 8 != 0)
    metadata = Buffer::copy_of(metadata.span());
  flatbuffers::Verifier verifier(metadata.data_as<uint8_t>(), metadata.size(), kMaxDepth, kMaxTables);
  if (!fb::VerifyMessageBuffer(verifier)) return result::fail("invalid IPC message metadata");
  const auto* header = fb::GetMessage(metadata.data());
  // The enumeration counts from 0, so 1 is added for the message: V3 has the value 2 and is
  // reported as version 3.
  if (header->version() < fb::MetadataVersion::V4)
    return result::fail("unsupported IPC metadata version {}", static_cast<int>(header->version()) + 1);
  return Message{std::move(metadata), header, std::move(body)};
}

// Takes the next message from a buffer held in memory. `position_` never passes `size`, so the
// expression size - position_ can't wrap around; each step checks what remains before it advances.
// With a marker at 0 and a metadata length of 248, the metadata covers bytes 8 to 255 and the body
// starts at 256.
result::Result<std::optional<Message>> BufferMessageSource::next() {
  const std::size_t size = input_.size();
  const std::byte* p = input_.data();
  if (position_ == size) return std::nullopt;
  if (size - position_ < 4) return result::fail("IPC stream ends inside a message length");
  uint32_t length = load_u32(p + position_);
  position_ += 4;
  // Without the marker, the word just read is itself the length, as in the older framing with a
  // 4-byte prefix.
  if (length == kContinuation) {
    if (size - position_ < 4) return result::fail("IPC stream ends inside a message length");
    length = load_u32(p + position_);
    position_ += 4;
  }
  if (length == 0) {
    position_ = size;  // end-of-stream marker: whatever follows is not ours
    return std::nullopt;
  }
  if (length > size - position_)
    return result::fail("IPC message metadata of {} bytes runs past the end of the input", length);
  Buffer metadata = input_.slice(position_, length);
  position_ += length;
  // Verified with an empty body at first, because the body's length is known only once the header
  // can be read.
  auto message = verify_message(std::move(metadata), {});
  if (!message) return tl::unexpected(message.error());
  const int64_t body_length = message->header->bodyLength();
  // The sign is tested before the cast, which would otherwise turn a negative length into a huge
  // one.
  if (body_length < 0 || static_cast<uint64_t>(body_length) > size - position_)
    return result::fail("IPC message body of {} bytes runs past the end of the input", body_length);
  message->body = input_.slice(position_, static_cast<std::size_t>(body_length));
  position_ += static_cast<std::size_t>(body_length);
  return std::optional<Message>(std::move(*message));
}

namespace {

// Reads exactly `out.size()` bytes; returns how many arrived before the end.
result::Result<std::size_t> read_fully(io::InputStream& input, std::span<std::byte> out) {
  std::size_t done = 0;
  // A single read may deliver fewer bytes than asked for, so the loop goes on until the span is
  // full. Zero bytes mean the end of the input; the caller decides whether that is an error.
  while (done < out.size()) {
    auto n = input.read(out.subspan(done));
    if (!n) return tl::unexpected(n.error());
    if (*n == 0) break;
    done += *n;
  }
  return done;
}

// Reads `length` bytes into a fresh buffer, growing it as bytes arrive so a
// corrupt length costs no more memory than the input holds.
result::Result<Buffer> read_exact(io::InputStream& input, int64_t length, const char* what) {
  // For 2.5 MiB the loop asks for 1, 1 and 0.5 MiB. If a header claims 1 GiB but only a few bytes
  // follow, it stops after the first chunk. A length of zero skips the loop and gives an empty
  // buffer, as needed for messages without a body.
  BufferBuilder out;
  constexpr int64_t kChunk = 1 << 20;
  while (static_cast<int64_t>(out.size()) < length) {
    const auto want = static_cast<std::size_t>(std::min(kChunk, length - static_cast<int64_t>(out.size())));
    const std::size_t at = out.size();
    out.resize(at + want);
    // The span is made after the resize, which may move the bytes, so no pointer is kept from one
    // round to the next.
    auto n = read_fully(input, {out.data() + at, want});
    if (!n) return tl::unexpected(n.error());
    if (*n < want) return result::fail("IPC stream ends inside a message {}", what);
  }
  return out.finish();
}

}  // namespace

// Does the same as the buffer version, but on input that can only be read forward and whose size
// isn't known. A claimed length can't be compared with what remains, so a short message is noticed
// only when the bytes run out.
result::Result<std::optional<Message>> InputMessageSource::next() {
  // Once the end was seen, the input isn't touched again, so bytes after the end marker stay
  // unread for whoever uses the stream next.
  if (ended_) return std::nullopt;
  std::byte word[4];
  auto n = read_fully(input_, word);
  if (!n) return tl::unexpected(n.error());
  // No bytes at all at a message boundary count as a normal end, even without an end marker. One
  // to three bytes are a cut-off length and an error.
  if (*n == 0) {
    ended_ = true;
    return std::nullopt;
  }
  if (*n < 4) return result::fail("IPC stream ends inside a message length");
  uint32_t length = load_u32(word);
  if (length == kContinuation) {
    n = read_fully(input_, word);
    if (!n) return tl::unexpected(n.error());
    if (*n < 4) return result::fail("IPC stream ends inside a message length");
    length = load_u32(word);
  }
  if (length == 0) {
    ended_ = true;
    return std::nullopt;
  }
  // With no input size to compare against, metadata is capped at 1 GiB. The body has no such cap,
  // since read_exact grows its memory only as bytes arrive.
  if (length > (1u << 30)) return result::fail("IPC message metadata of {} bytes is too large", length);
  auto metadata = read_exact(input_, length, "header");
  if (!metadata) return tl::unexpected(metadata.error());
  auto message = verify_message(std::move(*metadata), {});
  if (!message) return tl::unexpected(message.error());
  const int64_t body_length = message->header->bodyLength();
  if (body_length < 0) return result::fail("IPC message body length {} is negative", body_length);
  auto body = read_exact(input_, body_length, "body");
  if (!body) return tl::unexpected(body.error());
  message->body = std::move(*body);
  return std::optional<Message>(std::move(*message));
}

// Builds the schema and fills `dictionary_ids` in step with it, one entry per field. The footer
// and the stream's first message both come through here, so files and streams accept the same
// types.
result::Result<SchemaPtr> read_schema(const fb::Schema* schema,
                                      std::vector<int64_t>& dictionary_ids) {
  if (!schema) return result::fail("IPC schema message without a schema");
  // Values are used as they lie in the message, without swapping bytes, so the other byte order
  // can't be read.
  if (schema->endianness() != fb::Endianness::Little)
    return result::fail("big-endian IPC data isn't supported");
  std::vector<FieldPtr> fields;
  dictionary_ids.clear();
  if (schema->fields()) {
    for (const auto* f : *schema->fields()) {
      const std::string name = f->name() ? f->name()->str() : "";
      auto type = field_type(*f);
      if (!type) return result::fail("field `{}`: {}", name, type.error().message);
      // A nested field brings field nodes and buffers for its children. read_column wouldn't take
      // those, and the columns after it would get the wrong buffers.
      if (f->children() && f->children()->size() != 0)
        return result::fail("field `{}`: nested fields aren't supported", name);
      // Stands for "no dictionary". Ids from the input must not be negative, so none can be
      // mistaken for it.
      int64_t id = -1;
      // For an encoded field, the declared type is that of the values, and the index type is in
      // the encoding, with int32 when it is left out. The two are combined into a dictionary type
      // below.
      if (const auto* encoding = f->dictionary()) {
        if (!(*type)->is_binary_like())
          return result::fail("field `{}`: dictionaries of {} aren't supported", name,
                              (*type)->to_string());
        DataTypePtr index = int32();
        if (encoding->indexType()) {
          auto t = int_type(encoding->indexType());
          if (!t) return result::fail("field `{}`: {}", name, t.error().message);
          index = *t;
        }
        id = encoding->id();
        if (id < 0) return result::fail("field `{}`: dictionary id {} is negative", name, id);
        // read_dictionary_batch looks for the one field that belongs to an id to learn the value
        // type, so an id shared by two fields would be ambiguous.
        for (int64_t seen : dictionary_ids)
          if (seen == id) return result::fail("field `{}`: dictionary id {} is used twice", name, id);
        *type = dictionary(index, *type, encoding->isOrdered());
      }
      dictionary_ids.push_back(id);
      fields.push_back(field(name, *type, f->nullable(), read_metadata(f->custom_metadata())));
    }
  }
  return columnar::schema(std::move(fields), read_metadata(schema->custom_metadata()));
}

// Returns null for an id that hasn't been stored; the callers turn that into an error. The search
// is linear, which suits one entry per dictionary field.
std::shared_ptr<const ArrayData> DictionaryMemo::find(int64_t id) const {
  for (const auto& [key, values] : entries)
    if (key == id) return values;
  return nullptr;
}

void DictionaryMemo::put(int64_t id, std::shared_ptr<const ArrayData> values) {
  for (auto& [key, old] : entries)
    if (key == id) {
      // Only the memo's pointer changes. Batches read earlier hold their own pointer to the old
      // values and keep them.
      old = std::move(values);
      return;
    }
  entries.emplace_back(id, std::move(values));
}

// Decodes a batch against the dictionaries known at the time of the call, so dictionary messages
// have to be handled in the order in which they arrive. read_dictionary_batch uses it too,
// treating the values as a batch with one column.
result::Result<RecordBatch> read_record_batch(const fb::RecordBatch* batch, const Buffer& body,
                                              const SchemaPtr& schema,
                                              const std::vector<int64_t>& dictionary_ids,
                                              const DictionaryMemo& memo) {
  if (!batch) return result::fail("IPC record batch message without its header");
  // The buffer lengths in the header would describe compressed bytes, which can't be taken as
  // values.
  if (batch->compression()) return result::fail("compressed IPC bodies aren't supported");
  BodyReader reader(*batch, body);
  std::vector<ArrayPtr> columns;
  for (int i = 0; i < schema->num_fields(); ++i) {
    const auto& field = *schema->field(i);
    auto data = read_column(reader, field.type());
    if (!data) return result::fail("column `{}`: {}", field.name(), data.error().message);
    // If a batch claims 100 rows and one of its columns 99, reading the last row would go past
    // that column's end.
    if ((*data)->length != batch->length())
      return result::fail("column `{}` has {} rows, but its batch has {}", field.name(),
                          (*data)->length, batch->length());
    if (field.type()->id() == TypeId::Dictionary) {
      (*data)->dictionary = memo.find(dictionary_ids[i]);
      if (!(*data)->dictionary)
        return result::fail("column `{}`: dictionary {} was never sent", field.name(),
                            dictionary_ids[i]);
    }
    auto column = make_array(std::move(*data));
    // Runs after the dictionary has been attached, so the column is validated in its final form,
    // and before it can reach a caller.
    if (auto ok = column->validate(); !ok)
      return result::fail("column `{}`: {}", field.name(), ok.error().message);
    columns.push_back(std::move(column));
  }
  // Only meaningful after the loop, when each column has taken its share of nodes and buffers.
  if (auto ok = reader.check_all_used(); !ok) return tl::unexpected(ok.error());
  return RecordBatch::make(schema, batch->length(), std::move(columns));
}

// Decodes the values of one dictionary and stores them under their id, either replacing what was
// there or, for a delta, adding to it. The memo is changed only in the last step, so a failure
// leaves the previous dictionary in place.
result::Result<void> read_dictionary_batch(const fb::DictionaryBatch* batch, const Buffer& body,
                                           const SchemaPtr& schema,
                                           const std::vector<int64_t>& dictionary_ids,
                                           DictionaryMemo& memo) {
  if (!batch || !batch->data()) return result::fail("IPC dictionary batch without its header");
  const int64_t id = batch->id();
  if (id < 0) return result::fail("dictionary batch for negative dictionary id {}", id);
  int index = -1;
  for (std::size_t i = 0; i < dictionary_ids.size(); ++i)
    if (dictionary_ids[i] == id) index = static_cast<int>(i);
  if (index < 0) return result::fail("dictionary batch for unknown dictionary id {}", id);
  const auto& value_type = schema->field(index)->type()->value_type();
  // The values are read as a column named "values" of the field's value type. The id list {-1}
  // says that this column has no dictionary itself, so the memo isn't searched for it.
  auto values_schema = columnar::schema({field("values", value_type)});
  auto values = read_record_batch(batch->data(), body, values_schema, {-1}, memo);
  if (!values) return result::fail("dictionary {}: {}", id, values.error().message);
  auto fresh = values->column(0)->data();
  if (batch->isDelta()) {
    // A delta only makes sense on top of earlier values, so one that arrives first is an error.
    auto old = memo.find(id);
    if (!old) return result::fail("delta for dictionary {} that was never sent", id);
    // Deltas append values; rebuild one array holding both parts.
    const auto data_size = [](const ArrayData& d) {
      // Index 2 holds the string bytes in the layout read_column builds. It exists here because
      // read_schema accepts only binary-like value types.
      return static_cast<uint64_t>(d.buffers[2].size());
    };
    // 32-bit offsets can address at most INT32_MAX bytes. Two parts of 1.5 GiB each are fine alone
    // but not together. The sum is formed in 64 bits, so it can't wrap.
    if (!value_type->has_large_offsets() &&
        data_size(*old) + data_size(*fresh) > static_cast<uint64_t>(INT32_MAX))
      return result::fail("dictionary {} grows past 2 GiB", id);
    auto builder = make_builder(value_type);
    if (!builder) return tl::unexpected(builder.error());
    auto& out = static_cast<ArrayBuilder&>(**builder);
    // The old part goes first, so existing indices keep their meaning: after three old values, the
    // first new one gets index 3. A new array is built because earlier batches may still share the
    // old one. Nulls are copied as nulls, since skipping them would shift the indices after them.
    for (const auto& part : {make_array(old), make_array(fresh)}) {
      for (int64_t i = 0; i < part->length(); ++i) {
        if (part->is_null(i)) {
          out.append_null();
        } else if (value_type->has_large_offsets()) {
          static_cast<BaseBinaryBuilder<int64_t>&>(out).append(
              static_cast<const LargeStringArray&>(*part).value(i));
        } else {
          static_cast<BaseBinaryBuilder<int32_t>&>(out).append(
              static_cast<const StringArray&>(*part).value(i));
        }
      }
    }
    fresh = out.finish()->data();
  }
  memo.put(id, std::move(fresh));
  return {};
}

}  // namespace detail

struct StreamReader::Impl {
  // Supplies messages one at a time, from memory or from an input stream; the code above it
  // doesn't know which.
  std::unique_ptr<detail::MessageSource> source;
  SchemaPtr schema;
  std::vector<int64_t> dictionary_ids;
  // Changes as the stream is read, so a batch has to be decoded before the message after it is
  // handled.
  detail::DictionaryMemo memo;
};

StreamReader::StreamReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StreamReader::StreamReader(StreamReader&&) noexcept = default;
StreamReader& StreamReader::operator=(StreamReader&&) noexcept = default;
StreamReader::~StreamReader() = default;

namespace {

// Both open() overloads end here. It reads the first message, which must be the schema, because no
// batch can be decoded without the field types and dictionary ids.
result::Result<std::unique_ptr<StreamReader::Impl>> open_reader(
    std::unique_ptr<detail::MessageSource> source) {
  auto impl = std::make_unique<StreamReader::Impl>();
  auto first = source->next();
  if (!first) return tl::unexpected(first.error());
  if (!*first) return result::fail("IPC stream is empty: no schema message");
  const auto* header = (*first)->header;
  if (header->header_type() != detail::fb::MessageHeader::Schema)
    return result::fail("IPC stream doesn't start with a schema message");
  auto schema = detail::read_schema(header->header_as_Schema(), impl->dictionary_ids);
  if (!schema) return tl::unexpected(schema.error());
  impl->schema = std::move(*schema);
  // Handed over last, already positioned behind the schema message, so next() carries on with the
  // message that follows.
  impl->source = std::move(source);
  return impl;
}

}  // namespace

result::Result<StreamReader> StreamReader::open(Buffer payload) {
  // Without this test, the letters "ARRO" would be read as a metadata length of 1,330,795,073
  // bytes, and the caller would get an error about a truncated message.
  if (payload.as_string_view().starts_with(detail::kFileMagic))
    return result::fail("input is an Arrow IPC file, not a stream");
  auto made = open_reader(std::make_unique<detail::BufferMessageSource>(std::move(payload)));
  if (!made) return tl::unexpected(made.error());
  return StreamReader(std::move(*made));
}

// Messages are pulled from `source` as batches are asked for, so it has to outlive the reader.
result::Result<StreamReader> StreamReader::open(io::InputStream& source) {
  auto made = open_reader(std::make_unique<detail::InputMessageSource>(source));
  if (!made) return tl::unexpected(made.error());
  return StreamReader(std::move(*made));
}

const SchemaPtr& StreamReader::schema() const { return impl_->schema; }

// Returns the next batch. Dictionary messages on the way are stored in the memo and the loop goes
// on, so one call may consume several messages. An empty optional means the end, and later calls
// give the same answer, because both sources remember that they have ended.
result::Result<std::optional<RecordBatch>> StreamReader::next() {
  for (;;) {
    auto message = impl_->source->next();
    if (!message) return tl::unexpected(message.error());
    if (!*message) return std::nullopt;
    const auto* header = (*message)->header;
    switch (header->header_type()) {
      case detail::fb::MessageHeader::RecordBatch: {
        auto batch = detail::read_record_batch(header->header_as_RecordBatch(), (*message)->body,
                                               impl_->schema, impl_->dictionary_ids, impl_->memo);
        if (!batch) return tl::unexpected(batch.error());
        return std::optional<RecordBatch>(std::move(*batch));
      }
      case detail::fb::MessageHeader::DictionaryBatch:
        if (auto ok = detail::read_dictionary_batch(header->header_as_DictionaryBatch(),
                                                    (*message)->body, impl_->schema,
                                                    impl_->dictionary_ids, impl_->memo);
            !ok)
          return tl::unexpected(ok.error());
        break;
      case detail::fb::MessageHeader::Schema:
        // A new schema would invalidate the field types and dictionary ids that were set up when
        // the stream was opened.
        return result::fail("IPC stream holds a second schema message");
      default:
        return result::fail("unexpected IPC message type `{}`",
                            detail::fb::EnumNameMessageHeader(header->header_type()));
    }
  }
}

// Reads the whole stream at once. It is all or nothing: an error in a later message discards the
// batches read before it.
result::Result<StreamContents> read_stream(Buffer payload) {
  auto reader = StreamReader::open(std::move(payload));
  if (!reader) return tl::unexpected(reader.error());
  // Holds its own pointer to the schema, so the result stays complete after the reader is gone,
  // even for a stream without batches.
  StreamContents out{reader->schema(), {}};
  for (;;) {
    auto batch = reader->next();
    if (!batch) return tl::unexpected(batch.error());
    if (!*batch) return out;
    out.batches.push_back(std::move(**batch));
  }
}

}  // namespace columnar::ipc
