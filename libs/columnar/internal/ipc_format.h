#pragma once
// Shared pieces of the IPC writers and readers: message framing, schema
// metadata in flatbuffers, and record batch bodies. Not part of the API.

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "File_generated.h"
#include "Message_generated.h"
#include "Schema_generated.h"
#include "columnar/batch.h"
#include "columnar/io.h"
#include "result/result.h"

namespace columnar::ipc::detail {

namespace fb = org::apache::arrow::flatbuf;

inline constexpr uint32_t kContinuation = 0xFFFFFFFF;
inline constexpr int64_t kBodyAlignment = 64;
inline constexpr char kFileMagic[] = "ARROW1";

inline int64_t padded(int64_t n, int64_t alignment) {
  return (n + alignment - 1) / alignment * alignment;
}

/// Element `i` of a vector of structs, copied out: a hostile flatbuffer can
/// place such a vector off its natural alignment, which the verifier doesn't
/// check, so the elements are never read in place.
template <class T>
T load_struct(const flatbuffers::Vector<const T*>& vector, flatbuffers::uoffset_t i) {
  T out;
  std::memcpy(static_cast<void*>(&out), vector.Data() + static_cast<std::size_t>(i) * sizeof(T),
              sizeof(T));
  return out;
}

// ---- writing ----

/// Dictionary ids by field position (-1 for a plain field), given in
/// schema order from 0.
std::vector<int64_t> assign_dictionary_ids(const Schema& schema);

/// The schema as the file writer stores it: dictionary fields as their
/// value type.
SchemaPtr decoded_schema(const SchemaPtr& schema);
/// `batch` with its dictionary columns decoded, matching `decoded_schema`.
RecordBatch decoded_batch(const RecordBatch& batch, const SchemaPtr& decoded);

flatbuffers::Offset<fb::Schema> write_schema(flatbuffers::FlatBufferBuilder& fbb,
                                             const Schema& schema,
                                             const std::vector<int64_t>& dictionary_ids);

/// The output of a stream or file writer and where the stream or file began
/// in it: alignment and block offsets count from there.
struct MessageSink {
  io::OutputStream& out;
  int64_t base;
};

/// Where one written message sits in the stream or file, as the file footer
/// wants it.
struct Block {
  int64_t offset;
  int32_t metadata_length;
  int64_t body_length;
};

/// Writes one encapsulated message: continuation marker, metadata length,
/// the flatbuffer padded so the body starts 64-byte aligned, then the body.
result::Result<Block> write_message(MessageSink& sink, std::span<const uint8_t> metadata,
                                    std::span<const std::span<const std::byte>> body,
                                    int64_t body_length);

result::Result<Block> write_schema_message(MessageSink& sink, const Schema& schema,
                                           const std::vector<int64_t>& dictionary_ids);

/// Writes the dictionaries of `batch`'s dictionary columns whose dictionary
/// differs from the one last sent (`sent`, per field), then the batch.
/// Returns the record batch's block.
result::Result<Block> write_batch_messages(MessageSink& sink, const RecordBatch& batch,
                                           const std::vector<int64_t>& dictionary_ids,
                                           std::vector<std::shared_ptr<const ArrayData>>& sent);

result::Result<void> write_end_of_stream(io::OutputStream& sink);

// ---- reading ----

/// One message as read: the verified flatbuffer and its body.
struct Message {
  Buffer metadata;  // holds `header`
  const fb::Message* header = nullptr;
  Buffer body;
};

/// Reads messages one after the other.
class MessageSource {
 public:
  virtual ~MessageSource() = default;
  /// The next message, or nullopt at the end-of-stream marker or the end of
  /// the input.
  virtual result::Result<std::optional<Message>> next() = 0;
};

/// Messages of a stream in memory; bodies are views of it.
class BufferMessageSource : public MessageSource {
 public:
  explicit BufferMessageSource(Buffer input, std::size_t position = 0)
      : input_(std::move(input)), position_(position) {}
  result::Result<std::optional<Message>> next() override;

 private:
  Buffer input_;
  std::size_t position_;
};

/// Messages read from a byte source, each into its own buffer.
class InputMessageSource : public MessageSource {
 public:
  explicit InputMessageSource(io::InputStream& input) : input_(input) {}
  result::Result<std::optional<Message>> next() override;

 private:
  io::InputStream& input_;
  bool ended_ = false;
};

/// Checks a flatbuffer message and its metadata version; copies it when
/// misaligned.
result::Result<Message> verify_message(Buffer metadata, Buffer body);

/// The schema of a schema message; `dictionary_ids` gets the dictionary id
/// of each field (-1 for a plain field).
result::Result<SchemaPtr> read_schema(const fb::Schema* schema,
                                      std::vector<int64_t>& dictionary_ids);

/// Dictionaries seen so far, by id.
struct DictionaryMemo {
  std::vector<std::pair<int64_t, std::shared_ptr<const ArrayData>>> entries;
  std::shared_ptr<const ArrayData> find(int64_t id) const;
  void put(int64_t id, std::shared_ptr<const ArrayData> values);
};

result::Result<RecordBatch> read_record_batch(const fb::RecordBatch* batch, const Buffer& body,
                                              const SchemaPtr& schema,
                                              const std::vector<int64_t>& dictionary_ids,
                                              const DictionaryMemo& memo);

/// Applies a dictionary batch message to `memo` (replacement or delta).
result::Result<void> read_dictionary_batch(const fb::DictionaryBatch* batch, const Buffer& body,
                                           const SchemaPtr& schema,
                                           const std::vector<int64_t>& dictionary_ids,
                                           DictionaryMemo& memo);

}  // namespace columnar::ipc::detail
