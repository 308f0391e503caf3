/*
 * Reads request frames and writes reply frames, turning frame errors into texts for the caller.
 * `read` goes through `read_frame`, so both share the stored failure and the finish flag. A reply
 * that can't be written ends the process, while a failed batch is returned as an error.
 */
#include "qel-protocol/plugin/channel.h"

#include <cstdlib>

namespace qel_protocol::plugin {

tl::expected<frame::Frame, frame::FrameError> Input::read_frame() {
  if (failure_) return tl::unexpected(*failure_);
  auto got = frame::read_frame(reader_, &bodies_);
  // Cleared before the outcome is examined, so a failed read doesn't keep the previous frame's
  // flag.
  finish_read_ = false;
  if (!got) {
    failure_ = got.error();
  } else {
    if (const auto* json = std::get_if<frame::Frame::Json>(&got->value)) {
      // A body that isn't an object has no members to search and leaves the flag false.
      const auto type = json->value.is_object() ? json->value.find("type") : json->value.end();
      finish_read_ = type != json->value.end() && *type == "finish";
    }
  }
  return got;
}

result::Result<frame::Frame> Input::read() {
  auto got = read_frame();
  if (got) return std::move(*got);
  if (got.error().reason == frame::FrameError::Eof) return result::fail(std::string(kConnectionClosed));
  return result::fail(got.error().to_string());
}

void Output::send(const msg::Response& reply) {
  if (!frame::write_json(writer_, reply)) std::exit(1);
}

result::Result<void> Output::batch(const columnar::RecordBatch& batch) {
  auto payload = encoder_.encode(batch);
  if (!payload) return tl::unexpected(payload.error());
  if (!frame::write_arrow(writer_, *payload)) return result::fail(std::string(kConnectionClosed));
  return {};
}

}  // namespace qel_protocol::plugin
