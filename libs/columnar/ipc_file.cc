// The IPC file format: "ARROW1", padding, the stream messages, the
// end-of-stream marker, the footer (schema and block locations), its
// length and "ARROW1" again.

#include <algorithm>
#include <cstring>
#include <optional>

#include <sys/mman.h>
#include <unistd.h>

#include "columnar/internal/ipc_format.h"
#include "columnar/ipc.h"

namespace columnar::ipc {

namespace {

// Writes record batches followed by an index of where they lie, and reads them back by number. On
// the writing side, open puts down the magic and the schema, write appends a batch and remembers
// its block, and close turns the remembered blocks into the footer, without which the result can't
// be opened. On the reading side, open starts from the tail, checks the footer, loads the schema
// and the dictionaries, and keeps the batch blocks. Batches are then decoded on demand against
// that schema and dictionary memo. The writer decodes dictionary columns first, so its footer
// lists no dictionary blocks.
constexpr std::size_t kMagicSize = 6;
// Leading magic padded to 8 bytes.
constexpr std::size_t kHeaderSize = 8;
// Footer length (4 bytes) and trailing magic.
constexpr std::size_t kTrailerSize = 4 + kMagicSize;

// The length is given explicitly, so exactly six bytes go out, whatever follows them in the
// constant.
std::span<const std::byte> magic() {
  return std::as_bytes(std::span(detail::kFileMagic, kMagicSize));
}

}  // namespace

struct FileWriter::Impl {
  std::optional<detail::MessageSink> sink;
  std::unique_ptr<io::FileOutputStream> owned;  // set by `create`
  // The schema the caller gave, which incoming batches must equal. It may still hold dictionary
  // types.
  SchemaPtr schema;
  // The schema that is written to the file, with dictionary columns replaced by their decoded
  // types.
  SchemaPtr file_schema;
  // One entry per batch written, in write order. The position in this list becomes the batch
  // number a reader asks for.
  std::vector<detail::Block> blocks;
  bool closed = false;
};

FileWriter::FileWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileWriter::FileWriter(FileWriter&&) noexcept = default;
FileWriter& FileWriter::operator=(FileWriter&&) noexcept = default;
// Destruction doesn't write the footer, so close() has to be called before the writer goes away.
FileWriter::~FileWriter() = default;

// The sink stays the caller's: it must outlive the writer, and close() flushes it without closing
// it.
result::Result<FileWriter> FileWriter::open(io::OutputStream& sink, SchemaPtr schema) {
  auto impl = std::make_unique<Impl>();
  impl->sink.emplace(detail::MessageSink{sink, sink.position()});
  // Has to come before the next line, which moves `schema` away.
  impl->file_schema = detail::decoded_schema(schema);
  impl->schema = std::move(schema);
  // Fills the 6 magic bytes up to kHeaderSize, so the schema message starts at byte 8, where
  // stored_stream looks for it.
  const std::byte padding[2] = {};
  if (auto ok = sink.write(magic()); !ok) return tl::unexpected(ok.error());
  if (auto ok = sink.write(padding); !ok) return tl::unexpected(ok.error());
  // One entry per field; -1 marks a field without a dictionary, the same convention read_schema
  // uses when reading.
  const std::vector<int64_t> no_dictionaries(impl->file_schema->num_fields(), -1);
  if (auto ok = detail::write_schema_message(*impl->sink, *impl->file_schema, no_dictionaries); !ok)
    return tl::unexpected(ok.error());
  return FileWriter(std::move(impl));
}

result::Result<FileWriter> FileWriter::create(const std::string& path, SchemaPtr schema) {
  auto file = io::FileOutputStream::open(path);
  if (!file) return tl::unexpected(file.error());
  auto writer = open(**file, std::move(schema));
  if (!writer) return tl::unexpected(writer.error());
  // Moving the pointer leaves the stream object where it is, so the reference that open() stored
  // in the sink stays good. Ownership has to pass to the writer here, or the stream would be
  // destroyed when this function returns.
  writer->impl_->owned = std::move(*file);
  return writer;
}

const SchemaPtr& FileWriter::file_schema() const { return impl_->file_schema; }

int FileWriter::num_record_batches() const { return static_cast<int>(impl_->blocks.size()); }

result::Result<void> FileWriter::write(const RecordBatch& batch) {
  if (impl_->closed) return result::fail("the file writer is closed");
  // Compared with the caller's schema and not with file_schema: batches arrive with their
  // dictionary columns still encoded, and are decoded just below.
  if (!batch.schema()->equals(*impl_->schema))
    return result::fail("the batch's schema doesn't match the file's");
  const RecordBatch plain = detail::decoded_batch(batch, impl_->file_schema);
  const std::vector<int64_t> no_dictionaries(plain.num_columns(), -1);
  // Starts empty on each call, so nothing about dictionaries is carried from one batch to the
  // next.
  std::vector<std::shared_ptr<const ArrayData>> sent;
  auto block = detail::write_batch_messages(*impl_->sink, plain, no_dictionaries, sent);
  if (!block) return tl::unexpected(block.error());
  // Recorded only after the messages were written, so the footer never lists a batch whose write
  // reported an error.
  impl_->blocks.push_back(*block);
  return {};
}

result::Result<void> FileWriter::close() {
  if (impl_->closed) return {};
  // Set before the first write, so a close that fails part-way isn't run again and can't append a
  // second marker or footer. Later calls return success without writing.
  impl_->closed = true;
  io::OutputStream& sink = impl_->sink->out;
  // A continuation marker followed by a metadata length of zero. A reader that goes through the
  // messages in sequence stops here and doesn't take the footer for another message.
  const uint32_t end_marker[2] = {detail::kContinuation, 0};
  if (auto ok = sink.write(std::as_bytes(std::span(end_marker))); !ok) return ok;

  flatbuffers::FlatBufferBuilder fbb(1024);
  const std::vector<int64_t> no_dictionaries(impl_->file_schema->num_fields(), -1);
  auto schema = detail::write_schema(fbb, *impl_->file_schema, no_dictionaries);
  std::vector<detail::fb::Block> blocks;
  for (const auto& b : impl_->blocks) blocks.emplace_back(b.offset, b.metadata_length, b.body_length);
  auto batches = fbb.CreateVectorOfStructs(blocks);
  // The vector is written even though it is empty; FileReader::open loops over it zero times.
  auto dictionaries = fbb.CreateVectorOfStructs(std::vector<detail::fb::Block>{});
  fbb.Finish(detail::fb::CreateFooter(fbb, detail::fb::MetadataVersion::V5, schema, dictionaries,
                                      batches));
  const auto footer_size = static_cast<int32_t>(fbb.GetSize());
  if (auto ok = sink.write(std::as_bytes(std::span(fbb.GetBufferPointer(), fbb.GetSize()))); !ok)
    return ok;
  // The length follows the footer because a reader works backwards: it finds these 4 bytes at a
  // fixed distance of 10 from the end, and the footer's start from their value.
  if (auto ok = sink.write(std::as_bytes(std::span(&footer_size, 1))); !ok) return ok;
  if (auto ok = sink.write(magic()); !ok) return ok;
  if (auto ok = sink.flush(); !ok) return ok;
  // Only a writer made by create() owns its stream. Its close result is passed on, so an error
  // reported while closing the file reaches the caller.
  if (impl_->owned) return impl_->owned->close();
  return {};
}

struct FileReader::Impl {
  Buffer file;
  SchemaPtr schema;
  // Runs parallel to the schema's fields: the dictionary id of each field, or -1 for a field
  // without one.
  std::vector<int64_t> dictionary_ids;
  // Filled once by open() and only read afterwards, so batches can be read in any order.
  detail::DictionaryMemo memo;
  // Copied from the footer without a bounds check; each use checks the block against the file
  // first.
  std::vector<detail::Block> batches;
  bool mapped = false;  // `file` is a read-only mapping of a file on disk
};

FileReader::FileReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileReader::FileReader(FileReader&&) noexcept = default;
FileReader& FileReader::operator=(FileReader&&) noexcept = default;
FileReader::~FileReader() = default;

namespace {

// The message a footer block points at, checked against the file's bounds.
result::Result<detail::Message> read_block(const Buffer& file, const detail::fb::Block& block) {
  const auto size = static_cast<int64_t>(file.size());
  const int64_t offset = block.offset();
  const int64_t meta = block.metaDataLength();
  const int64_t body = block.bodyLength();
  // The comparisons subtract from `size` instead of adding the lengths up, so huge values can't
  // overflow. In a 1000-byte file, a block at 900 with 64 bytes of metadata leaves 36 for the
  // body, and a body of 40 is refused. Requiring 8 bytes of metadata also makes the prefix read
  // below stay inside the file.
  if (offset < 0 || meta < 8 || body < 0 || offset > size || meta > size - offset ||
      body > size - offset - meta)
    return result::fail("IPC file block at {} ({} + {} bytes) lies outside the {}-byte file",
                        offset, meta, body, size);
  // The block's metadata length includes the length prefix (8 bytes with the
  // continuation marker, 4 without).
  const Buffer prefix = file.slice(static_cast<std::size_t>(offset), 8);
  uint32_t words[2];
  std::memcpy(words, prefix.data(), 8);
  // The flatbuffer's size comes from the block and not from the length stored in the prefix. With
  // a metadata length of 200 it is 192 bytes after the longer prefix and 196 after the shorter
  // one.
  const std::size_t skip = words[0] == detail::kContinuation ? 8 : 4;
  const auto flatbuffer = static_cast<std::size_t>(meta) - skip;
  return detail::verify_message(
      file.slice(static_cast<std::size_t>(offset) + skip, flatbuffer),
      file.slice(static_cast<std::size_t>(offset + meta), static_cast<std::size_t>(body)));
}

}  // namespace

result::Result<FileReader> FileReader::open(Buffer file) {
  const std::size_t size = file.size();
  // The size test has to come first: it guarantees 18 bytes, so neither the magic comparisons nor
  // the subtractions below can go out of range.
  if (size < kHeaderSize + kTrailerSize ||
      std::memcmp(file.data(), detail::kFileMagic, kMagicSize) != 0 ||
      std::memcmp(file.data() + size - kMagicSize, detail::kFileMagic, kMagicSize) != 0)
    return result::fail("not an Arrow IPC file (no ARROW1 magic at both ends)");
  int32_t footer_size;
  std::memcpy(&footer_size, file.data() + size - kTrailerSize, 4);
  // The footer must fit between header and trailer. A 1000-byte file leaves room for at most 982
  // bytes; zero and negative lengths are refused before the cast to an unsigned type.
  if (footer_size <= 0 || static_cast<std::size_t>(footer_size) > size - kHeaderSize - kTrailerSize)
    return result::fail("IPC file footer length {} is out of range", footer_size);
  Buffer footer_bytes = file.slice(size - kTrailerSize - static_cast<std::size_t>(footer_size),
                                   static_cast<std::size_t>(footer_size));
  // The footer begins wherever the messages before it ended, so its address may not suit the
  // 8-byte fields of a flatbuffer. The copy replaces `footer_bytes`, which has to stay alive while
  // `footer` points into it.
  if (reinterpret_cast<uintptr_t>(footer_bytes.data()) % 8 != 0)
    footer_bytes = Buffer::copy_of(footer_bytes.span());
  flatbuffers::Verifier verifier(footer_bytes.data_as<uint8_t>(), footer_bytes.size(), 64, 1'000'000);
  if (!detail::fb::VerifyFooterBuffer(verifier)) return result::fail("invalid IPC file footer");
  const auto* footer = detail::fb::GetFooter(footer_bytes.data());

  auto impl = std::make_unique<Impl>();
  impl->file = std::move(file);
  // Read before the dictionaries, because decoding one needs the field types and the ids collected
  // here.
  auto schema = detail::read_schema(footer->schema(), impl->dictionary_ids);
  if (!schema) return tl::unexpected(schema.error());
  impl->schema = std::move(*schema);
  if (const auto* blocks = footer->dictionaries()) {
    for (flatbuffers::uoffset_t i = 0; i < blocks->size(); ++i) {
      // Blocks are taken in footer order, which matters when an id occurs more than once: a later
      // block replaces or extends what an earlier one stored.
      auto message = read_block(impl->file, detail::load_struct(*blocks, i));
      if (!message) return tl::unexpected(message.error());
      if (message->header->header_type() != detail::fb::MessageHeader::DictionaryBatch)
        return result::fail("IPC file dictionary block holds no dictionary batch");
      if (auto ok = detail::read_dictionary_batch(message->header->header_as_DictionaryBatch(),
                                                  message->body, impl->schema,
                                                  impl->dictionary_ids, impl->memo);
          !ok)
        return tl::unexpected(ok.error());
    }
  }
  if (const auto* blocks = footer->recordBatches()) {
    for (flatbuffers::uoffset_t i = 0; i < blocks->size(); ++i) {
      const auto b = detail::load_struct(*blocks, i);
      // Batches are only listed here. A bad batch block therefore shows up when that batch is
      // read, and doesn't stop the file from opening.
      impl->batches.push_back({b.offset(), b.metaDataLength(), b.bodyLength()});
    }
  }
  return FileReader(std::move(impl));
}

result::Result<FileReader> FileReader::open_path(const std::string& path) {
  auto file = Buffer::map_file(path);
  if (!file) return tl::unexpected(file.error());
  auto reader = open(std::move(*file));
  if (!reader) return result::fail("{}: {}", path, reader.error().message);
  // Set only here: a buffer handed to open() directly may be ordinary memory, whose pages
  // release_record_batch mustn't drop.
  reader->impl_->mapped = true;
  return reader;
}

const SchemaPtr& FileReader::schema() const { return impl_->schema; }

int FileReader::num_record_batches() const { return static_cast<int>(impl_->batches.size()); }

result::Result<RecordBatch> FileReader::read_record_batch(int i) const {
  if (i < 0 || i >= num_record_batches())
    return result::fail("IPC file has {} record batches, no batch {}", num_record_batches(), i);
  const auto& b = impl_->batches[static_cast<std::size_t>(i)];
  // Rebuilds the flatbuffer struct from the stored fields, so batches pass the same bounds check
  // as dictionary blocks.
  auto message =
      read_block(impl_->file, detail::fb::Block(b.offset, b.metadata_length, b.body_length));
  if (!message) return tl::unexpected(message.error());
  if (message->header->header_type() != detail::fb::MessageHeader::RecordBatch)
    return result::fail("IPC file block {} holds no record batch", i);
  return detail::read_record_batch(message->header->header_as_RecordBatch(), message->body,
                                   impl_->schema, impl_->dictionary_ids, impl_->memo);
}

// Returns three pieces that, sent one after the other, form a complete stream holding batch `i`,
// without decoding it. The first two point into the reader's file buffer, so they are usable only
// as long as that memory is.
result::Result<std::array<std::span<const std::byte>, 3>> FileReader::stored_stream(int i) const {
  if (i < 0 || i >= num_record_batches())
    return result::fail("IPC file has {} record batches, no batch {}", num_record_batches(), i);
  // The three pieces have no place for dictionary messages, so a receiver couldn't resolve the
  // indices of a dictionary column.
  for (int64_t id : impl_->dictionary_ids) {
    if (id >= 0) return result::fail("IPC file has dictionaries: read its batches instead");
  }
  const auto file = impl_->file.span();
  // The schema message comes first after the magic: the continuation
  // marker, its metadata length, its metadata (a schema has no body).
  uint32_t prefix[2];
  if (file.size() < kHeaderSize + 8) return result::fail("IPC file ends before its schema message");
  std::memcpy(prefix, file.data() + kHeaderSize, 8);
  // The second test keeps the schema piece within the file. With a length of 248 the piece covers
  // bytes 8 to 263: the 8-byte prefix and then the metadata.
  if (prefix[0] != 0xFFFFFFFF || prefix[1] > file.size() - kHeaderSize - 8)
    return result::fail("IPC file schema message isn't stored in the current framing");
  const auto schema = file.subspan(kHeaderSize, 8 + prefix[1]);
  const auto& b = impl_->batches[static_cast<std::size_t>(i)];
  const auto size = static_cast<int64_t>(file.size());
  if (b.offset < 0 || b.metadata_length < 8 || b.body_length < 0 || b.offset > size ||
      b.metadata_length > size - b.offset || b.body_length > size - b.offset - b.metadata_length)
    return result::fail("IPC file block at {} ({} + {} bytes) lies outside the {}-byte file", b.offset,
                        b.metadata_length, b.body_length, size);
  const auto message = file.subspan(static_cast<std::size_t>(b.offset),
                                    static_cast<std::size_t>(b.metadata_length + b.body_length));
  // The four bytes not listed are zero, which makes this a continuation marker and a zero length.
  // Being static, it outlives the call, as the returned span requires.
  static constexpr std::byte kEnd[8] = {std::byte{0xFF}, std::byte{0xFF}, std::byte{0xFF}, std::byte{0xFF}};
  return std::array<std::span<const std::byte>, 3>{schema, message, std::span(kEnd)};
}

void FileReader::release_record_batch(int i) const {
  // Only file mappings qualify: dropping pages of anonymous memory would make them read as zeros.
  // A bad index is ignored, since this call is only a hint about memory.
  if (!impl_->mapped || i < 0 || i >= num_record_batches()) return;
  const auto& b = impl_->batches[static_cast<std::size_t>(i)];
  const auto size = impl_->file.size();
  if (b.offset < 0 || static_cast<uint64_t>(b.offset) > size) return;
  const auto length = std::min<uint64_t>(static_cast<uint64_t>(b.metadata_length) + static_cast<uint64_t>(b.body_length),
                                         size - static_cast<uint64_t>(b.offset));
  // Only the whole pages inside the block: its neighbours may still be read.
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<uintptr_t>(impl_->file.data()) + static_cast<uintptr_t>(b.offset);
  // The start is rounded up and the end down. With 4096-byte pages and a page-aligned mapping, a
  // block from 5000 to 15000 gives 8192 to 12288, so one page is dropped. A block without a whole
  // page inside gives first >= last, and nothing happens.
  const uintptr_t first = (start + page - 1) / page * page;
  const uintptr_t last = (start + length) / page * page;
  // A private read-only file mapping refills dropped pages from the file, so
  // arrays still pointing here read the same bytes again.
  if (first < last) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

}  // namespace columnar::ipc
