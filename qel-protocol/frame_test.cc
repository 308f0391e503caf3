/*
 * Checks the frame format in both directions: a four-byte big-endian length, then that many bytes,
 * the first being the type ("J" or "A") and the rest the payload. Reading tests put hand-built
 * bytes in a source, wrap it in a buffered reader and compare the frame or the exact error text.
 * Writing tests run the writers over a memory sink and compare its bytes with the same hand-built
 * form. The helpers build the expected bytes on their own, so a mistake shared by reader and
 * writer would still show.
 */
#include "qel-protocol/frame.h"

#include <gtest/gtest.h>

namespace qel_protocol::frame {
namespace {

// Each cast keeps the low eight bits of its shift, so 100001 (0x000186A1) becomes the bytes 00 01
// 86 A1.
std::string be32(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

// The length counts the type byte but not itself: "J{}" gets the length 3.
std::string framed(std::string_view body) { return be32(static_cast<std::uint32_t>(body.size())) + std::string(body); }

// Source and reader end with this call, so the returned frame must not refer to their memory.
tl::expected<Frame, FrameError> read_one(std::string bytes) {
  io::MemorySource source(std::move(bytes));
  io::BufferedReader reader(source);
  return read_frame(reader);
}

class FailingSource : public io::ByteSource {
 public:
  result::Result<std::size_t> read(std::span<std::byte>) override { return result::fail("Input/output error"); }
};

TEST(ReadFrame, RefusesMalformedInput) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  };
  // The over-limit case is a header alone: its length must be refused before the body is asked
  // for, or the error would be about a short body. In "short body" the header promises 10 bytes
  // and 4 follow. JSON columns count from the byte after "J", so the second value in "{} {}" is at
  // column 4.
  const Case cases[] = {
      {"empty input", "", "end of stream"},
      {"two header bytes", std::string("\0\0", 2), "malformed frame: stream ended inside a frame header"},
      {"zero length", be32(0) + "J{}", "malformed frame: frame length 0 is out of range"},
      {"length over the limit", be32(0x40000001), "malformed frame: frame length 1073741825 is out of range"},
      {"short body", be32(10) + "J{}x", "malformed frame: stream ended inside a 10-byte frame"},
      {"lower-case j", framed("j{}"), "malformed frame: unknown frame type byte 0x6a"},
      {"low type byte", framed("\x05{}"), "malformed frame: unknown frame type byte 0x05"},
      {"two JSON values", framed("J{} {}"),
       "malformed frame: invalid JSON: parse error at line 1, column 4: syntax error while parsing value - "
       "unexpected '{'; expected end of input"},
      {"empty JSON", framed("J"),
       "malformed frame: invalid JSON: parse error at line 1, column 1: syntax error while parsing value - "
       "unexpected end of input; expected '[', '{', or a literal"},
      {"number out of range", framed("J1e400"),
       "malformed frame: invalid JSON: number overflow parsing '1e400'"},
      {"deep JSON", framed("J" + std::string(600, '[') + std::string(600, ']')),
       "malformed frame: invalid JSON: nested deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_one(c.bytes);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), c.want);
  }
  FailingSource failing;
  io::BufferedReader reader(failing);
  auto got = read_frame(reader);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().reason, FrameError::Io);
  EXPECT_EQ(got.error().to_string(), "I/O error: Input/output error");
}

TEST(ReadFrame, ReadsFramesBackToBack) {
  auto big = std::string("A") + std::string(100000, 'x');
  io::MemorySource real(framed("J {\"b\":1,\"a\":2} ") + framed("A") + framed(big));
  io::BufferedReader reader(real);
  auto json = read_frame(reader);
  ASSERT_TRUE(json) << json.error().to_string();
  // The spaces around the value are gone, while "b" still comes before "a": keys keep their order
  // of arrival.
  EXPECT_EQ(json->debug(), R"(Json({"b":1,"a":2}))");
  auto empty = read_frame(reader);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->debug(), "Arrow frame (0 bytes)");
  auto arrow = read_frame(reader);
  ASSERT_TRUE(arrow);
  const auto& payload = std::get<Frame::Arrow>(arrow->value).payload;
  ASSERT_EQ(payload.size(), 100000u);
  // No pool is given here, so the alignment must hold for ordinary bodies too, though five bytes
  // precede the payload in the stream.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(payload.data()) % 64, 0u);
  EXPECT_EQ(static_cast<char>(payload.data()[99999]), 'x');
  // An end exactly between frames is Eof, unlike one inside a header or body, which is malformed.
  EXPECT_EQ(read_frame(reader).error().reason, FrameError::Eof);
}

// A 1 GiB frame without holding its bytes twice: the header, "A", then zeros.
class LargestFrameSource : public io::ByteSource {
 public:
  // The position carries over between calls, so any read size continues the same stream. It ends
  // at 4 + MAX_FRAME_LEN because the length leaves out its own four bytes; after that a read
  // returns 0.
  result::Result<std::size_t> read(std::span<std::byte> out) override {
    const std::string head = be32(static_cast<std::uint32_t>(MAX_FRAME_LEN)) + "A";
    std::size_t n = 0;
    for (; n < out.size() && position_ < 4 + MAX_FRAME_LEN; ++n, ++position_)
      out[n] = position_ < head.size() ? std::byte(head[position_]) : std::byte{0};
    return n;
  }

 private:
  std::size_t position_ = 0;
};

TEST(ReadFrame, AcceptsTheLargestLength) {
  LargestFrameSource source;
  io::BufferedReader reader(source);
  auto got = read_frame(reader);
  ASSERT_TRUE(got) << got.error().to_string();
  // One byte of the length is the type, hence the payload is one shorter.
  EXPECT_EQ(std::get<Frame::Arrow>(got->value).payload.size(), MAX_FRAME_LEN - 1);
}

TEST(WriteFrame, WritesCompactJsonAndRawPayloads) {
  io::MemorySink sink;
  io::BufferedWriter writer(sink);
  ASSERT_TRUE(write_json(writer, msg::Response{msg::Response::Validated{}}));
  const std::string text = R"({"type":"validated","errors":[]})";
  // Nothing flushes the writer here, so write_json itself must have brought the whole frame to the
  // sink.
  EXPECT_EQ(sink.bytes(), be32(static_cast<std::uint32_t>(text.size() + 1)) + "J" + text);

  sink.clear();
  const std::string payload(20000, 'p');
  ASSERT_TRUE(write_arrow(writer, std::as_bytes(std::span(payload.data(), payload.size()))));
  EXPECT_EQ(sink.bytes(), framed("A" + payload));

  sink.clear();
  ASSERT_TRUE(write_json(writer, msg::Request{msg::Request::Execute{"select 1", std::nullopt}}));
  auto back = read_one(sink.bytes());
  ASSERT_TRUE(back);
  // The absent optional leaves no key behind, not even a null.
  EXPECT_EQ(back->debug(), R"(Json({"type":"execute","sql":"select 1"}))");
}

TEST(WriteFrame, RefusesTooLargeBodiesUntouched) {
  io::MemorySink sink;
  io::BufferedWriter writer(sink);
  const std::byte* fake = reinterpret_cast<const std::byte*>(&sink);  // never read: the size is checked first
  auto got = write_body(writer, std::span(fake, MAX_FRAME_LEN + 1));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "frame too large");
  // Flushing brings out anything still buffered, so an empty sink proves that not even the header
  // was queued.
  ASSERT_TRUE(writer.flush());
  EXPECT_EQ(sink.bytes(), "");
  // The refusal must leave the same writer usable, with the next frame starting at the first byte.
  const std::string body = "Jnull";
  ASSERT_TRUE(write_body(writer, std::as_bytes(std::span(body.data(), body.size()))));
  EXPECT_EQ(sink.bytes(), framed(body));
}

}  // namespace
}  // namespace qel_protocol::frame
