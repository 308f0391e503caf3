/*
 * Turns messages and Arrow streams into length-prefixed frames and back. The JSON and Arrow
 * writers end in `write_frame`, which adds the type byte, while `write_body` takes a body that
 * already has one; both check the size before writing and flush at the end. `read_frame` checks
 * the length, reads the body into one allocation and uses the type byte to choose between parsing
 * JSON and handing out a view of the Arrow bytes.
 */
#include "qel-protocol/frame.h"

#include <memory>

#include <fmt/core.h>

#include "qel-protocol/frame_buffers.h"

namespace qel_protocol::frame {
namespace {

constexpr std::byte kJson{0x4A};
constexpr std::byte kArrow{0x41};
// The body is read this far into its allocation so that the payload after
// the type byte starts on a 64-byte boundary.
constexpr std::size_t kBodyOffset = 63;
// Deeper JSON is refused as it is read: everything after the reader
// (copies, debug texts) walks values recursively.
constexpr std::size_t kMaxJsonDepth = 512;

// Thrown by the parser callback to abandon a parse; it isn't a `Json::exception`, so it reaches
// its own handler.
struct TooDeep {};

tl::unexpected<FrameError> malformed(std::string detail) {
  return tl::unexpected(FrameError{FrameError::Malformed, std::move(detail)});
}

// The result points into `what`, so it must be used while the exception is alive.
std::string_view without_exception_tag(std::string_view what) {
  // "[json.exception.parse_error.101] parse error at line 1, ..." -> "parse error at ..."
  if (what.starts_with('[')) {
    const auto end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return what;
}

result::Result<void> write_frame(io::BufferedWriter& out, std::byte type,
                                 std::span<const std::span<const std::byte>> pieces, bool mapped = false) {
  // Starts at 1 for the type byte, which counts towards the length and the limit.
  std::size_t length = 1;
  for (const auto& piece : pieces) length += piece.size();
  if (length > MAX_FRAME_LEN) return result::fail("frame too large");
  // Each cast keeps the low 8 bits, so a length of 0x012345 goes out as 00 01 23 45. The limit of
  // 2^30 keeps the length within four bytes.
  const std::byte header[5] = {std::byte(length >> 24), std::byte(length >> 16), std::byte(length >> 8),
                               std::byte(length), type};
  if (auto w = out.write(header); !w) return w;
  for (const auto& piece : pieces) {
    // Only the pieces may take the mapped path; the header is a local array that is gone after the
    // return.
    if (auto w = mapped ? out.write_mapped(piece) : out.write(piece); !w) return w;
  }
  return out.flush();
}

result::Result<void> write_frame(io::BufferedWriter& out, std::byte type, std::span<const std::byte> payload) {
  return write_frame(out, type, std::span(&payload, 1));
}

}  // namespace

std::string Frame::debug() const {
  if (const auto* json = std::get_if<Json>(&value)) return fmt::format("Json({})", compact(json->value));
  return fmt::format("Arrow frame ({} bytes)", std::get<Arrow>(value).payload.size());
}

std::string FrameError::to_string() const {
  switch (reason) {
    case Eof: return "end of stream";
    case Io: return fmt::format("I/O error: {}", detail);
    case Malformed: return fmt::format("malformed frame: {}", detail);
  }
  // Reached only if `reason` holds a value outside the enum.
  return detail;
}

tl::expected<Frame, FrameError> read_frame(io::BufferedReader& in, BodyPool* pool) {
  std::byte header[4];
  // The first byte is read alone to tell a clean end from a cut-off frame: no bytes here is `Eof`,
  // while a stream that stops after one to three bytes is malformed.
  auto first = in.read_full(std::span(header, 1));
  if (!first) return tl::unexpected(FrameError{FrameError::Io, first.error().message});
  if (*first == 0) return tl::unexpected(FrameError{FrameError::Eof, {}});
  auto rest = in.read_full(std::span(header + 1, 3));
  if (!rest || *rest < 3) return malformed("stream ended inside a frame header");

  const std::uint32_t length = (std::to_integer<std::uint32_t>(header[0]) << 24) |
                               (std::to_integer<std::uint32_t>(header[1]) << 16) |
                               (std::to_integer<std::uint32_t>(header[2]) << 8) |
                               std::to_integer<std::uint32_t>(header[3]);
  // Checked before allocating, so a corrupt header can't ask for more than the limit. A zero
  // length would leave no type byte to read.
  if (length == 0 || length > MAX_FRAME_LEN) return malformed(fmt::format("frame length {} is out of range", length));

  // The storage starts on 64 bytes; the body is placed so that the payload
  // after the type byte does too.
  std::shared_ptr<std::byte[]> storage;
  if (pool && length >= kPooledBodySize) {
    storage = pool->take(kBodyOffset + length);
  } else {
    // A failed allocation leaves `storage` null and becomes an error result below, not an
    // exception. The deleter must name the same alignment as the `new`.
    try {
      storage.reset(new (std::align_val_t{64}) std::byte[kBodyOffset + length],
                    [](std::byte* p) { ::operator delete[](p, std::align_val_t{64}); });
    } catch (const std::bad_alloc&) {
    }
  }
  if (!storage) return malformed(fmt::format("no memory for a {}-byte frame", length));
  const std::span body(storage.get() + kBodyOffset, length);
  auto got = in.read_full(body);
  if (!got || *got < length) return malformed(fmt::format("stream ended inside a {}-byte frame", length));

  // Can be empty when the length is 1; the JSON parser then reports an error, while an Arrow frame
  // is returned with 0 bytes.
  const auto payload = body.subspan(1);
  // The view is given `storage` because the local reference ends with this function.
  if (body[0] == kArrow) return Frame{Frame::Arrow{columnar::Buffer::view(storage, payload.data(), payload.size())}};
  if (body[0] != kJson)
    return malformed(fmt::format("unknown frame type byte 0x{:02x}", std::to_integer<unsigned>(body[0])));

  const auto* text = reinterpret_cast<const char*>(payload.data());
  try {
    const Json::parser_callback_t limit_depth = [](int depth, Json::parse_event_t, Json&) {
      // Throwing is what stops the parser; returning false would only discard the value and read
      // on.
      if (static_cast<std::size_t>(depth) > kMaxJsonDepth) throw TooDeep{};
      return true;
    };
    return Frame{Frame::Json{Json::parse(text, text + payload.size(), limit_depth)}};
  } catch (const Json::exception& e) {  // parse errors, and numbers out of range (1e400)
    return malformed(fmt::format("invalid JSON: {}", without_exception_tag(e.what())));
  } catch (const TooDeep&) {
    return malformed(fmt::format("invalid JSON: nested deeper than {} levels", kMaxJsonDepth));
  }
}

// `body` must hold at least its type byte, since `read_frame` refuses a length of 0.
result::Result<void> write_body(io::BufferedWriter& out, std::span<const std::byte> body) {
  if (body.size() > MAX_FRAME_LEN) return result::fail("frame too large");
  const std::size_t length = body.size();
  const std::byte header[4] = {std::byte(length >> 24), std::byte(length >> 16), std::byte(length >> 8),
                               std::byte(length)};
  if (auto w = out.write(header); !w) return w;
  if (auto w = out.write(body); !w) return w;
  return out.flush();
}

result::Result<void> write_json(io::BufferedWriter& out, const qel_protocol::Json& message) {
  // Kept in a local because `write_frame` gets only a view of these bytes.
  const std::string text = compact(message);
  return write_frame(out, kJson, std::as_bytes(std::span(text.data(), text.size())));
}

result::Result<void> write_json(io::BufferedWriter& out, const msg::Request& message) {
  return write_json(out, message.to_value());
}

result::Result<void> write_json(io::BufferedWriter& out, const msg::Response& message) {
  return write_json(out, message.to_value());
}

result::Result<void> write_arrow(io::BufferedWriter& out, std::span<const std::byte> payload) {
  return write_frame(out, kArrow, payload);
}

result::Result<void> write_mapped_arrow(io::BufferedWriter& out, std::span<const std::span<const std::byte>> pieces) {
  return write_frame(out, kArrow, pieces, /*mapped=*/true);
}

// The result can go to `write_arrow` as a payload, and the payload `read_frame` gives for an Arrow
// frame is what `decode_batches` takes.
result::Result<columnar::Buffer> encode_batch(const columnar::RecordBatch& batch) {
  return columnar::ipc::write_stream(batch);
}

result::Result<columnar::ipc::StreamContents> decode_batches(columnar::Buffer payload) {
  return columnar::ipc::read_stream(std::move(payload));
}

}  // namespace qel_protocol::frame
