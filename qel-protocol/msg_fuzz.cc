// Feeds arbitrary bytes to the frame reader, the batch decoder and, when
// they parse as JSON, to every message reader. Whatever reads must write
// back to a text that reads again to the same text, and have a debug text.

#include <cstddef>
#include <cstdint>
#include <string>

#include "qel-protocol/frame.h"
#include "qel-protocol/msg.h"
#include "qel-protocol/options.h"

namespace {

using qel_protocol::Json;

template <class T>
void round_trip(const Json& value) {
  auto read = T::from_json(value);
  if (!read) return;
  const std::string text = read->to_json();
  auto again = T::from_json(Json::parse(text));
  if (!again || again->to_json() != text) __builtin_trap();
  (void)read->debug();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  // As a stream of frames; lengths past the input are only an allocation
  // (slow under the sanitizers), so those inputs go to the JSON readers only.
  if (size >= 4 && ((std::uint32_t{data[0]} << 24) | (std::uint32_t{data[1]} << 16) |
                    (std::uint32_t{data[2]} << 8) | data[3]) <= size) {
    qel_protocol::io::MemorySource source(bytes);
    qel_protocol::io::BufferedReader reader(source);
    while (auto frame = qel_protocol::frame::read_frame(reader)) (void)frame->debug();
  }

  // As an A frame's payload would be decoded inside a write or a load.
  if (auto decoded = qel_protocol::frame::decode_batches(columnar::Buffer::copy_of(bytes))) {
    for (const auto& batch : decoded->batches) (void)batch.validate();
  }

  // As a J frame's body would be read.
  std::string body(4, '\0');
  const auto length = static_cast<std::uint32_t>(size + 1);
  for (int i = 0; i < 4; ++i) body[i] = static_cast<char>(length >> (24 - 8 * i));
  qel_protocol::io::MemorySource json_source(body + "J" + bytes);
  qel_protocol::io::BufferedReader json_reader(json_source);
  auto frame = qel_protocol::frame::read_frame(json_reader);
  if (!frame) return 0;
  const auto* json = std::get_if<qel_protocol::frame::Frame::Json>(&frame->value);
  if (!json) return 0;
  round_trip<qel_protocol::msg::Request>(json->value);
  round_trip<qel_protocol::msg::Response>(json->value);
  auto field = qel_protocol::options::OptionField::from_json(json->value);
  if (field) {
    (void)field->debug();
    (void)qel_protocol::options::check(qel_protocol::Kind::Format, "fuzz", {*field}, json->value);
  }
  return 0;
}
