#pragma once
// The Arrow IPC stream and file formats (metadata version V5, 64-byte body
// alignment, no compression).
//
// Stream: a schema message, dictionary batches, record batches and the
// end-of-stream marker. The whole-payload helpers are what one protocol
// frame holds:
//
//   auto payload = columnar::ipc::write_stream(batch);       // Result<Buffer>
//   auto back = columnar::ipc::read_stream(*payload);         // Result<StreamContents>
//   for (const auto& b : back->batches) ...
//
// File ("ARROW1" ... footer): written batch by batch, read at random:
//
//   auto out = columnar::ipc::FileWriter::create(".spool/0.arrow", schema);
//   out->write(batch);  ...  out->close();
//   auto in = columnar::ipc::FileReader::open_path(".spool/0.arrow");
//   auto first = in->read_record_batch(0);
//
// Readers check everything they read (flatbuffers, buffer bounds, offsets,
// UTF-8, dictionary indices) and fail with an error rather than read out of
// bounds. Arrays they return reference the input buffer without copying
// (unless a buffer is misaligned for its type), so they keep it alive.
//
// Dictionary columns in the file format: a file can't replace a dictionary
// from batch to batch, so the file writer stores dictionary columns decoded
// as their value type (Dictionary(Int32, Utf8) is written as Utf8). Values
// stay the same; memory stays bounded by one batch. The file reader reads
// files with dictionaries too.

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <vector>

#include "columnar/batch.h"
#include "columnar/buffer.h"
#include "columnar/io.h"
#include "columnar/type.h"
#include "result/result.h"

namespace columnar::ipc {

struct StreamContents {
  SchemaPtr schema;
  std::vector<RecordBatch> batches;
};

/// One complete stream: the schema, the batch's dictionaries, the batch and
/// the end-of-stream marker. A batch with no rows still carries its schema.
[[nodiscard]] result::Result<Buffer> write_stream(const RecordBatch& batch);

/// Every batch of one complete stream held in `payload`, in order. Accepts
/// any number of batches, a missing end-of-stream marker at the end of the
/// input and the legacy framing without the 0xFFFFFFFF marker. The batches'
/// buffers point into `payload` when it starts 8-byte aligned (a vector's
/// own allocation through `Buffer::wrap` does); otherwise they are copied.
[[nodiscard]] result::Result<StreamContents> read_stream(Buffer payload);

/// Writes a stream message by message. Dictionaries are sent again whenever
/// a batch carries a different one (a replacement, allowed in streams).
/// Single-threaded; borrows `sink` until `close`.
class StreamWriter {
 public:
  /// Writes the schema message.
  [[nodiscard]] static result::Result<StreamWriter> open(io::OutputStream& sink,
                                                         SchemaPtr schema);
  StreamWriter(StreamWriter&&) noexcept;
  StreamWriter& operator=(StreamWriter&&) noexcept;
  ~StreamWriter();

  /// Fails when the batch's schema differs from the stream's.
  [[nodiscard]] result::Result<void> write(const RecordBatch& batch);
  /// Writes the end-of-stream marker and flushes.
  [[nodiscard]] result::Result<void> close();

  struct Impl;

 private:
  explicit StreamWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// Reads a stream message by message.
class StreamReader {
 public:
  /// Over a whole stream in memory; batches reference `payload`.
  [[nodiscard]] static result::Result<StreamReader> open(Buffer payload);
  /// Over a byte source, borrowed while the reader lives; each message is
  /// read into its own buffer.
  [[nodiscard]] static result::Result<StreamReader> open(io::InputStream& source);
  StreamReader(StreamReader&&) noexcept;
  StreamReader& operator=(StreamReader&&) noexcept;
  ~StreamReader();

  const SchemaPtr& schema() const;
  /// The next record batch, or nullopt at the end-of-stream marker or the
  /// end of the input.
  [[nodiscard]] result::Result<std::optional<RecordBatch>> next();

  struct Impl;

 private:
  explicit StreamReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// Writes the file format as batches arrive: the header and schema at
/// `open`, each batch at `write`, the footer at `close`. Holds only the
/// block list between calls. Single-threaded.
class FileWriter {
 public:
  /// Borrows `sink` until `close`.
  [[nodiscard]] static result::Result<FileWriter> open(io::OutputStream& sink, SchemaPtr schema);
  /// Creates or truncates the file at `path` (mode 0666 before the umask)
  /// and owns it; `close` closes it.
  [[nodiscard]] static result::Result<FileWriter> create(const std::string& path,
                                                         SchemaPtr schema);
  FileWriter(FileWriter&&) noexcept;
  FileWriter& operator=(FileWriter&&) noexcept;
  ~FileWriter();

  /// The schema as stored in the file (dictionary fields decoded).
  const SchemaPtr& file_schema() const;
  /// Fails when the batch's schema differs from the writer's.
  [[nodiscard]] result::Result<void> write(const RecordBatch& batch);
  /// Writes the footer and the trailing magic, then flushes (and closes a
  /// file made by `create`).
  [[nodiscard]] result::Result<void> close();
  int num_record_batches() const;

  struct Impl;

 private:
  explicit FileWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// Reads the file format; thread-compatible (const calls may run at once).
class FileReader {
 public:
  /// Over a whole file in memory; batches reference `file`.
  [[nodiscard]] static result::Result<FileReader> open(Buffer file);
  /// Maps the file at `path` read-only.
  [[nodiscard]] static result::Result<FileReader> open_path(const std::string& path);
  FileReader(FileReader&&) noexcept;
  FileReader& operator=(FileReader&&) noexcept;
  ~FileReader();

  const SchemaPtr& schema() const;
  int num_record_batches() const;
  /// Batch `i` (0-based), or an error when `i` is out of range or the
  /// batch can't be read.
  [[nodiscard]] result::Result<RecordBatch> read_record_batch(int i) const;
  /// The stored bytes of one complete stream holding batch `i` alone, in
  /// three pieces that follow one another: the schema message, the batch's
  /// message (metadata and body) and the end-of-stream marker, as the file
  /// holds them, without decoding. Views into the file, valid while the
  /// reader lives. Fails for a file with dictionaries (the batch alone
  /// wouldn't carry them) and for a block outside the file.
  [[nodiscard]] result::Result<std::array<std::span<const std::byte>, 3>> stored_stream(int i) const;
  /// Says batch `i` won't be read again soon: for a mapped file its pages stop
  /// counting against this process's memory, so reading a large file batch by
  /// batch stays small. Arrays of the batch stay valid (they fault back in).
  void release_record_batch(int i) const;

  struct Impl;

 private:
  explicit FileReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace columnar::ipc
