#include "qel-protocol/plugin/channel.h"

#include <cstdlib>

namespace qel_protocol::plugin {

result::Result<frame::Frame> Input::read() {
  auto got = frame::read_frame(reader_);
  if (got) return std::move(*got);
  if (got.error().reason == frame::FrameError::Eof) return result::fail(std::string(kConnectionClosed));
  return result::fail(got.error().to_string());
}

void Output::send(const msg::Response& reply) {
  if (!frame::write_json(writer_, reply)) std::exit(1);
}

result::Result<void> Output::batch(const columnar::RecordBatch& batch) {
  auto payload = frame::encode_batch(batch);
  if (!payload) return tl::unexpected(payload.error());
  if (!frame::write_arrow(writer_, payload->span())) return result::fail(std::string(kConnectionClosed));
  return {};
}

}  // namespace qel_protocol::plugin
