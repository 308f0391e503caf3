/*
 * Turns the Arrow streams a source sends into one Arrow file. The first frame settles the path: a
 * schema with a dictionary column goes through a decoding file writer, any other is copied message
 * by message. While copying, the code keeps the first schema message and the place of each record
 * batch, and `finish()` builds the footer from them. Messages must start at multiples of 8 in the
 * file, so the header, the metadata and the bodies are padded to that. Lengths and offsets from
 * the source are checked before use.
 */
#include "qel-core/run/spool.h"

#include <cstring>
#include <span>

#include <fmt/format.h>

namespace qel_core::run {

namespace {

// Read as a signed length this is -1, so it can't be confused with a real length in the older
// framing.
constexpr std::uint32_t kContinuation = 0xFFFFFFFF;
// The array also holds a terminating zero, so the footer code writes 6 bytes rather than its size.
constexpr char kMagic[] = "ARROW1";
// Message header kinds of the Arrow format (Message.fbs, MessageHeader).
constexpr std::uint8_t kSchemaMessage = 1;
constexpr std::uint8_t kDictionaryMessage = 2;
constexpr std::uint8_t kRecordBatchMessage = 3;
constexpr std::int16_t kMetadataV5 = 4;

// Rounds a non-negative count up to a multiple of 8: 13 gives 20 / 8 * 8 = 16, and 16 stays 16.
std::int64_t padded8(std::int64_t n) { return (n + 7) / 8 * 8; }

template <class T>
bool read_at(std::span<const std::byte> bytes, std::size_t at, T& out) {
  // Subtracting from the size, once `at` is known to be inside, can't overflow the way `at +
  // sizeof(T)` could.
  if (at > bytes.size() || bytes.size() - at < sizeof(T)) return false;
  std::memcpy(&out, bytes.data() + at, sizeof(T));
  return true;
}

/// The few fields of an Arrow `Message` flatbuffer this file needs, read
/// with every offset checked against the buffer.
struct MessageInfo {
  std::uint8_t header_type = 0;
  std::uint32_t header = 0;  // position of the header table, when present
  std::int64_t body_length = 0;
};

// Follows the flatbuffer layout: the first word leads to the root table, whose own first word is
// the distance back to its vtable. With root 16 and distance 12 the vtable is at 4. The sum is
// done in 64 bits so that a bad distance shows up as negative.
result::Result<MessageInfo> read_message(std::span<const std::byte> meta) {
  const auto bad = [] { return result::fail("the source sent a malformed Arrow message"); };
  std::uint32_t root = 0;
  if (!read_at(meta, 0, root)) return bad();
  std::int32_t to_vtable = 0;
  if (!read_at(meta, root, to_vtable)) return bad();
  const std::int64_t vtable = static_cast<std::int64_t>(root) - to_vtable;
  std::uint16_t vtable_size = 0;
  if (vtable < 0 || !read_at(meta, static_cast<std::size_t>(vtable), vtable_size)) return bad();
  // Gives a field's offset within the table, or 0 when it is absent. Slot 1 sits at bytes 6 and 7
  // of the vtable, so a vtable shorter than 8 bytes doesn't have it.
  const auto field = [&](int i) -> std::uint16_t {
    std::uint16_t at = 0;
    if (4 + 2 * i + 2 > vtable_size) return 0;
    if (!read_at(meta, static_cast<std::size_t>(vtable) + 4 + 2 * i, at)) return 0;
    return at;
  };
  MessageInfo info;
  if (auto at = field(1); at && !read_at(meta, root + at, info.header_type)) return bad();
  if (auto at = field(2)) {
    // The stored offset counts from the field itself, not from the start of the table.
    std::uint32_t to_header = 0;
    if (!read_at(meta, root + at, to_header)) return bad();
    info.header = root + at + to_header;
    if (info.header >= meta.size()) return bad();
  }
  if (auto at = field(3); at && !read_at(meta, root + at, info.body_length)) return bad();
  // Callers cast the length to an unsigned size, where a negative one would become huge.
  if (info.body_length < 0) return bad();
  return info;
}

// Looks at top-level columns only; a dictionary nested in another column shows up later, as a
// dictionary message in `copy_frame()`.
bool has_dictionary(const columnar::Schema& schema) {
  for (int i = 0; i < schema.num_fields(); ++i)
    if (schema.field(i)->type()->id() == columnar::TypeId::Dictionary) return true;
  return false;
}

result::Result<void> write(columnar::io::OutputStream& out, const void* data, std::size_t size) {
  return out.write(std::span(static_cast<const std::byte*>(data), size));
}

result::Result<void> pad_to_8(columnar::io::OutputStream& out) {
  static const std::byte zeros[8] = {};
  const auto gap = padded8(out.position()) - out.position();
  return out.write(std::span(zeros, static_cast<std::size_t>(gap)));
}

}  // namespace

SpoolWriter::SpoolWriter(std::filesystem::path path) : path_(std::move(path)) {}

result::Result<void> SpoolWriter::append(const columnar::SchemaPtr& schema, const columnar::Buffer& payload) {
  // Once a file exists the path is fixed: later frames follow `decoded_` or `out_`, and their
  // `schema` isn't looked at again.
  const bool first = !created();
  if (first && has_dictionary(*schema)) {
    auto writer = columnar::ipc::FileWriter::create(path_.string(), schema);
    if (!writer) return tl::unexpected(writer.error());
    decoded_.emplace(std::move(*writer));
  }
  if (decoded_) {
    auto stream = columnar::ipc::read_stream(payload);
    if (!stream) return tl::unexpected(stream.error());
    for (const auto& batch : stream->batches)
      if (auto ok = decoded_->write(batch); !ok) return ok;
    return {};
  }
  if (first) {
    auto file = columnar::io::FileOutputStream::open(path_.string());
    if (!file) return tl::unexpected(file.error());
    out_ = std::move(*file);
    // Two zero bytes after the six letters bring the first message to offset 8.
    const char header[8] = {'A', 'R', 'R', 'O', 'W', '1', 0, 0};
    if (auto ok = write(*out_, header, sizeof header); !ok) return ok;
  }
  return copy_frame(payload, first);
}

result::Result<void> SpoolWriter::copy_frame(const columnar::Buffer& payload, bool first) {
  const auto bytes = payload.span();
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::uint32_t word = 0;
    if (!read_at(bytes, at, word)) return result::fail("the source sent a truncated Arrow stream");
    std::int32_t length = 0;
    std::size_t prefix = 4;
    if (word == kContinuation) {
      if (!read_at(bytes, at + 4, length)) return result::fail("the source sent a truncated Arrow stream");
      prefix = 8;
    } else {
      length = static_cast<std::int32_t>(word);  // the framing before the continuation marker
    }
    // A stream may also end without this marker, when the bytes run out exactly between two
    // messages.
    if (length == 0) break;  // end of stream
    // The reads above prove that `at + prefix` is within the buffer, so the subtraction can't
    // wrap.
    if (length < 0 || bytes.size() - at - prefix < static_cast<std::size_t>(length))
      return result::fail("the source sent a truncated Arrow stream");
    const auto meta = bytes.subspan(at + prefix, static_cast<std::size_t>(length));
    auto info = read_message(meta);
    if (!info) return tl::unexpected(info.error());
    const std::size_t body_at = at + prefix + static_cast<std::size_t>(length);
    if (bytes.size() - body_at < static_cast<std::size_t>(info->body_length))
      return result::fail("the source sent a truncated Arrow stream");
    const auto body = bytes.subspan(body_at, static_cast<std::size_t>(info->body_length));
    // Must move on before the `continue` below, or a repeated schema message would be read
    // forever.
    at = body_at + body.size();

    if (info->header_type == kDictionaryMessage)
      return result::fail("the result has dictionary columns inside other columns, which a spool file can't hold");
    if (info->header_type == kSchemaMessage) {
      if (!first || !schema_metadata_.empty()) continue;  // every frame repeats the result's schema
      schema_metadata_.assign(reinterpret_cast<const std::uint8_t*>(meta.data()),
                              reinterpret_cast<const std::uint8_t*>(meta.data()) + meta.size());
      schema_table_ = info->header;
      // Position 0 holds the root offset, so it can't be a table and serves as "absent".
      if (info->header == 0) return result::fail("the source sent a schema message without a schema");
    } else if (info->header_type != kRecordBatchMessage) {
      return result::fail("the source sent an Arrow message of unknown kind {}", info->header_type);
    }
    // The message goes out as it came, with the current framing and its
    // metadata padded so that the body starts 8-byte aligned in the file.
    const std::int64_t offset = out_->position();
    // A length of 133 is written as 136, matching the 3 zero bytes that `pad_to_8()` adds after
    // the metadata.
    const auto meta_length = static_cast<std::int32_t>(padded8(length));
    const std::uint32_t marker[2] = {kContinuation, static_cast<std::uint32_t>(meta_length)};
    if (auto ok = write(*out_, marker, sizeof marker); !ok) return ok;
    if (auto ok = out_->write(meta); !ok) return ok;
    if (auto ok = pad_to_8(*out_); !ok) return ok;
    if (auto ok = out_->write(body); !ok) return ok;
    if (auto ok = pad_to_8(*out_); !ok) return ok;
    // Only batches are listed in the footer. The metadata length there includes the 8 bytes of
    // marker and length, so 133 becomes 8 + 136 = 144.
    if (info->header_type == kRecordBatchMessage)
      blocks_.push_back({offset, 8 + meta_length, padded8(info->body_length)});
  }
  // An empty first payload ends up here too; without a schema message the footer couldn't be
  // built.
  if (first && schema_metadata_.empty()) return result::fail("the source's Arrow stream has no schema");
  return {};
}

// The footer is a flatbuffer `Footer` table (File.fbs) built by hand: its
// schema field points into a copy of the schema message's own flatbuffer,
// whose offsets are all relative and so stay valid wherever it is placed.
result::Result<void> SpoolWriter::write_footer() {
  std::vector<std::uint8_t> fb;
  // Grows the buffer as needed, with zeros in the gaps. The type of `value` decides how many bytes
  // are written, hence the exact types and casts below.
  const auto put = [&](std::size_t at, auto value) {
    if (fb.size() < at + sizeof value) fb.resize(at + sizeof value);
    std::memcpy(fb.data() + at, &value, sizeof value);
  };
  // Byte positions: root offset at 0, vtable 4 to 15, table 16 to 35, the dictionaries' count at
  // 36, the batches' count at 44. The gap at 40 puts the first block at 48.
  constexpr std::uint32_t kVtable = 4, kTable = 16, kDictionaries = 36, kBatches = 44;
  put(0, kTable);                                             // root: the Footer table
  // vtable: its size, the table's size, then fields version, schema, dictionaries, recordBatches.
  const std::uint16_t vtable[] = {12, 20, 4, 8, 12, 16};
  for (std::size_t i = 0; i < std::size(vtable); ++i) put(kVtable + 2 * i, vtable[i]);
  put(kTable, static_cast<std::int32_t>(kTable - kVtable));
  put(kTable + 4, kMetadataV5);
  put(kTable + 6, std::uint16_t{0});
  // Offsets count from their own field: 36 - 28 = 8 here and 44 - 32 = 12 below.
  put(kTable + 12, kDictionaries - (kTable + 12));
  put(kTable + 16, kBatches - (kTable + 16));
  put(kDictionaries, std::uint32_t{0});
  put(kBatches, static_cast<std::uint32_t>(blocks_.size()));
  std::size_t at = kBatches + 4;  // 48: 8-byte aligned for the Block structs
  for (const auto& b : blocks_) {
    put(at, b.offset);
    put(at + 8, b.metadata_length);
    // Fills the gap that aligns the 64-bit body length, making a block 8 + 4 + 4 + 8 = 24 bytes.
    put(at + 12, std::int32_t{0});
    put(at + 16, b.body_length);
    at += 24;
  }
  const auto schema_copy = static_cast<std::uint32_t>(padded8(static_cast<std::int64_t>(at)));
  fb.resize(schema_copy);
  fb.insert(fb.end(), schema_metadata_.begin(), schema_metadata_.end());
  // Written last because its target depends on the number of blocks. With two blocks the copy
  // starts at 48 + 48 = 96; a schema table at 20 within it gives 96 + 20 - 24 = 92.
  put(kTable + 8, schema_copy + schema_table_ - (kTable + 8));

  const std::uint32_t end_marker[2] = {kContinuation, 0};
  if (auto ok = write(*out_, end_marker, sizeof end_marker); !ok) return ok;
  if (auto ok = write(*out_, fb.data(), fb.size()); !ok) return ok;
  // Readers start from the end of the file: the magic, then this size, then back to the footer.
  // Nothing may be put between them.
  const auto footer_size = static_cast<std::int32_t>(fb.size());
  if (auto ok = write(*out_, &footer_size, sizeof footer_size); !ok) return ok;
  if (auto ok = write(*out_, kMagic, 6); !ok) return ok;
  return out_->close();
}

// `schema` matters only when no frame came; otherwise the file already has the schema of its first
// frame.
result::Result<void> SpoolWriter::finish(const columnar::SchemaPtr& schema) {
  if (decoded_) return decoded_->close();
  if (out_) return write_footer();
  auto writer = columnar::ipc::FileWriter::create(path_.string(), schema);
  if (!writer) return tl::unexpected(writer.error());
  decoded_.emplace(std::move(*writer));
  return decoded_->close();
}

}  // namespace qel_core::run
