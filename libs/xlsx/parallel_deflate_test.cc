/*
 * Deflates generated text in pieces and inflates the joined output with plain zlib, so that a
 * fault at a seam shows as different text or a missing end. The round trip runs once with the
 * worker pool and once where threads are forbidden. Separate tests cover a failing sink and the
 * joining of two checksums.
 */
#include "xlsx/parallel_deflate.h"

#include <zlib.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/no_threads.h"

namespace xlsx {
namespace {

std::string inflate_raw(const std::string& compressed) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z.avail_in = static_cast<uInt>(compressed.size());
  char buffer[1 << 16];
  int status = Z_OK;
  // Input that runs out before a final block makes inflate return Z_BUF_ERROR, so the loop ends
  // and the status check fails instead of spinning.
  while (status == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    status = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
  }
  EXPECT_EQ(status, Z_STREAM_END) << "the stream doesn't end with a final block";
  EXPECT_EQ(z.avail_in, 0u) << "bytes after the final block";
  inflateEnd(&z);
  return out;
}

// Pieces of every size around the window, with repeats across pieces.
std::vector<std::string> pieces() {
  std::mt19937 random(7);
  std::vector<std::string> out;
  // The 700000-byte piece fills the dictionary; the 5 bytes after it take it to 32773, and the
  // oldest 5 are dropped. The empty piece queues nothing.
  for (std::size_t size : {0u, 1u, 100u, 32767u, 32768u, 40000u, 700000u, 5u, 300000u}) {
    std::string piece;
    while (piece.size() < size) piece += "<c r=\"A" + std::to_string(random() % 5000) + "\"><v>1</v></c>";
    piece.resize(size);
    out.push_back(std::move(piece));
  }
  return out;
}

// Deflates the pieces as one stream twice over (the object takes a second
// stream after `finish`); true when each reads back whole with its sums.
bool round_trips() {
  std::string compressed;
  ParallelDeflate deflate(6, [&](std::string_view bytes) -> Expected<void> {
    compressed.append(bytes);
    return {};
  });
  bool ok = true;
  // A dictionary left over from the first stream would let the second refer back before its own
  // start, which inflate rejects.
  for (int stream = 0; stream < 2; ++stream) {
    compressed.clear();
    std::string whole;
    for (auto& piece : pieces()) {
      whole += piece;
      ok = ok && deflate.add(std::move(piece)).has_value();
    }
    auto sums = deflate.finish();
    ok = ok && sums && inflate_raw(compressed) == whole && sums->crc == crc32_of(whole) &&
         sums->size == whole.size() && sums->compressed == compressed.size() && compressed.size() < whole.size() / 4;
  }
  return ok;
}

TEST(ParallelDeflate, PiecesJoinIntoOneStreamWithTheWholeTextsSums) { EXPECT_TRUE(round_trips()); }

TEST(ParallelDeflate, WithoutThreadsTheCallingThreadDeflates) {
  // The block runs in a child process, so the ban on threads doesn't reach other tests. Exit code
  // 2 means the ban failed, 1 the round trip.
  EXPECT_EXIT(
      {
        if (!testsupport::forbid_threads()) std::_Exit(2);
        std::_Exit(round_trips() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ParallelDeflate, ASinkFailureEndsTheStream) {
  int calls = 0;
  ParallelDeflate deflate(1, [&](std::string_view) -> Expected<void> {
    if (++calls == 2) return tl::unexpected(Error{"disk full"});
    return {};
  });
  Expected<void> added;
  for (auto& piece : pieces()) {
    if (added) added = deflate.add(std::move(piece));
  }
  // With eight workers, add waits only beyond 16 pieces in flight, so the error may surface there
  // or not until finish.
  Expected<DeflateSums> finished = added ? deflate.finish() : tl::unexpected(added.error());
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().message, "disk full");
}

TEST(ParallelDeflate, JoinedCrcsAreTheWholeTextsCrc) {
  const std::string a = "first part, ", b = "second part";
  EXPECT_EQ(crc32_joined(crc32_of(a), crc32_of(b), b.size()), crc32_of(a + b));
  EXPECT_EQ(inflate_raw(deflate_piece(a, "", false, 6) + deflate_piece(b, a, true, 6)), a + b);
}

}  // namespace
}  // namespace xlsx
