#pragma once
// Frames, the wire unit of the plugin protocol: a 4-byte big-endian body
// length (1 to MAX_FRAME_LEN), then the body, whose first byte is 'J' for
// one JSON message or 'A' for one Arrow IPC stream.
//
//   io::BufferedReader in(stdin_source);
//   auto frame = frame::read_frame(in);
//   if (!frame) ... frame.error().to_string() ...   // "malformed frame: ..."
//   if (auto* json = std::get_if<Frame::Json>(&frame->value)) ...
//
//   io::BufferedWriter out(stdout_sink);
//   frame::write_json(out, msg::Response{msg::Response::Ok{}});   // flushed
//
// Both the plugin and the host use this module.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "columnar/batch.h"
#include "columnar/buffer.h"
#include "columnar/ipc.h"
#include "qel-protocol/io.h"
#include "qel-protocol/json.h"
#include "qel-protocol/msg.h"
#include "result/result.h"

namespace qel_protocol::frame {

inline constexpr std::size_t MAX_FRAME_LEN = std::size_t{1} << 30;

struct Frame {
  struct Json {
    qel_protocol::Json value;
  };
  struct Arrow {
    // The type byte removed; a view into the frame body's allocation, which
    // starts on a 64-byte boundary so decoded arrays point into it.
    columnar::Buffer payload;
  };
  std::variant<Json, Arrow> value;

  /// "Json({compact JSON})" or "Arrow frame ({n} bytes)".
  std::string debug() const;
};

class FrameError {
 public:
  enum Reason : std::uint8_t {
    Eof,       // the input ended cleanly before a frame
    Io,        // reading a frame's first byte failed
    Malformed  // anything wrong after that
  };
  Reason reason;
  std::string detail;  // the I/O error or what was malformed

  /// "end of stream", "I/O error: {}" or "malformed frame: {}".
  std::string to_string() const;
};

class BodyPool;

/// Reads one frame; a large body comes from `pool` when one is given
/// (frame_buffers.h). After an error the reader's position is undefined.
[[nodiscard]] tl::expected<Frame, FrameError> read_frame(io::BufferedReader& in, BodyPool* pool = nullptr);

/// Writes one frame whose whole body (type byte included) is given, then
/// flushes. A body over MAX_FRAME_LEN fails with "frame too large" and
/// nothing is written.
[[nodiscard]] result::Result<void> write_body(io::BufferedWriter& out, std::span<const std::byte> body);

/// A J frame holding the compact JSON of the message.
[[nodiscard]] result::Result<void> write_json(io::BufferedWriter& out, const qel_protocol::Json& message);
[[nodiscard]] result::Result<void> write_json(io::BufferedWriter& out, const msg::Request& message);
[[nodiscard]] result::Result<void> write_json(io::BufferedWriter& out, const msg::Response& message);

/// An A frame holding `payload` (one Arrow IPC stream); the payload is
/// written as it is, never copied into a new body.
[[nodiscard]] result::Result<void> write_arrow(io::BufferedWriter& out, std::span<const std::byte> payload);
/// An A frame whose payload is `pieces` one after another, each written as
/// it is: a stream kept in parts in a read-only file mapping that nothing
/// changes until the reader has them (a stored file's messages), whose
/// pages a pipe may take (`io::ByteSink::write_mapped`).
[[nodiscard]] result::Result<void> write_mapped_arrow(io::BufferedWriter& out,
                                                      std::span<const std::span<const std::byte>> pieces);

/// One self-contained Arrow IPC stream holding `batch` (its schema, its
/// dictionaries, the batch, the end marker). Fails with the Arrow library's text.
[[nodiscard]] result::Result<columnar::Buffer> encode_batch(const columnar::RecordBatch& batch);

/// The schema and every batch of one Arrow IPC stream; the batches point
/// into `payload`. Fails with the Arrow library's text.
[[nodiscard]] result::Result<columnar::ipc::StreamContents> decode_batches(columnar::Buffer payload);

}  // namespace qel_protocol::frame
