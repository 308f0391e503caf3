#pragma once
// The serve loop's two ends of the conversation with the host: `Input`
// reads request frames, `Output` writes reply frames, each through an
// 8192-byte buffer and flushed frame by frame.

#include <optional>
#include <string>

#include "columnar/batch.h"
#include "qel-protocol/frame.h"
#include "qel-protocol/frame_buffers.h"
#include "qel-protocol/io.h"
#include "qel-protocol/msg.h"
#include "result/result.h"

namespace qel_protocol::plugin {

/// Single-threaded; borrows its source.
class Input {
 public:
  explicit Input(io::ByteSource& source) : reader_(source) {}

  /// Large frame bodies kept for the next frames: the one being read and
  /// those a plugin still holds, a few when it works on batches in
  /// parallel (the CSV writer). The shelf holds no more than were in use
  /// at once.
  static constexpr std::size_t kBodiesKept = 16;

  /// The next frame; the clean end of input is "core closed the
  /// connection", any other failure the frame error's text.
  [[nodiscard]] result::Result<frame::Frame> read();

  /// The next frame with the frame error as it is (the serve loop's own
  /// reads, which treat the end of input and bad frames apart). After an
  /// error every read returns it again: past a bad frame the stream is out
  /// of step, and its bytes must not be taken for requests.
  [[nodiscard]] tl::expected<frame::Frame, frame::FrameError> read_frame();

  /// Whether the last frame read was a `finish` message; a write
  /// conversation ends there even when a result set reader took it.
  bool finish_read() const { return finish_read_; }

 private:
  io::BufferedReader reader_;
  frame::BodyPool bodies_{kBodiesKept};  // the large frames' bodies, used again
  bool finish_read_ = false;
  std::optional<frame::FrameError> failure_;
};

/// Single-threaded; borrows its sink.
class Output {
 public:
  explicit Output(io::ByteSink& sink) : writer_(sink) {}

  /// Writes one reply; when it can't be written the process ends at once
  /// with exit status 1, since the host is gone.
  void send(const msg::Response& reply);

  /// Writes one record batch as an A frame. Fails with the Arrow library's
  /// text, or "core closed the connection" when the write fails.
  [[nodiscard]] result::Result<void> batch(const columnar::RecordBatch& batch);

 private:
  io::BufferedWriter writer_;
  frame::BatchEncoder encoder_;  // one allocation for every batch sent
};

inline constexpr std::string_view kConnectionClosed = "core closed the connection";

}  // namespace qel_protocol::plugin
