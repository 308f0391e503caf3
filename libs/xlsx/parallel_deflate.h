#pragma once
// One raw deflate stream compressed on several threads, as parallel gzip
// tools do: the text comes in pieces, each piece is deflated on its own
// (primed with the 32 KiB before it, so little ratio is lost) and ends with
// a sync flush on a byte boundary, and the compressed pieces are handed on
// in order, so that their concatenation is one stream. Only `finish` writes
// the final block. The CRC-32 of the whole text is combined from the
// pieces'.
//
//   ParallelDeflate deflate(level, [&](std::string_view bytes) { return write_all(fd, bytes); });
//   deflate.add(std::move(piece));   // as often as needed
//   deflate.add(std::move(last));
//   auto sums = deflate.finish();    // CRC-32 and sizes
//
// At most a bounded number of pieces are in flight, so memory stays flat
// however long the stream. Without threads to be had (a process that may
// not start any), pieces are deflated on the calling thread.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "xlsx/cell.h"

namespace xlsx {

/// The CRC-32 and sizes of a deflated text.
struct DeflateSums {
  std::uint32_t crc = 0;
  std::uint64_t size = 0;        // the text's bytes
  std::uint64_t compressed = 0;  // the deflate stream's bytes
};

/// Deflates `text` on its own into raw deflate, primed with `dictionary`
/// (the text before it); ends with a sync flush, or with the final block
/// when `last`.
std::string deflate_piece(std::string_view text, std::string_view dictionary, bool last, int level);

/// The CRC-32 of `text`.
std::uint32_t crc32_of(std::string_view text);

/// The CRC-32 of a text of `first` followed by one of `second`, from the two
/// texts' CRCs and the second's size.
std::uint32_t crc32_joined(std::uint32_t first, std::uint32_t second, std::uint64_t second_size);

/// Not thread-safe: one thread adds and finishes; the pool's own threads
/// only deflate.
class ParallelDeflate {
 public:
  /// Takes the compressed bytes in order; a failure ends the stream.
  using Sink = std::function<Expected<void>(std::string_view)>;

  ParallelDeflate(int level, Sink sink);
  ~ParallelDeflate();
  ParallelDeflate(const ParallelDeflate&) = delete;
  ParallelDeflate& operator=(const ParallelDeflate&) = delete;

  /// Queues the next piece of the text; hands on the pieces done so far,
  /// and waits for the oldest when too many are in flight.
  [[nodiscard]] Expected<void> add(std::string text);
  /// Waits for every piece, writes the final block and returns the sums.
  /// The object takes a new stream afterwards.
  [[nodiscard]] Expected<DeflateSums> finish();

 private:
  struct Piece;
  void work();
  // Hands on the oldest piece once deflated (waiting for it with `wait`).
  Expected<bool> hand_on_oldest(bool wait);

  int level_;
  Sink sink_;
  std::string dictionary_;  // the last 32 KiB of the text added
  DeflateSums sums_;
  std::deque<std::unique_ptr<Piece>> in_flight_;  // in order; only the adding thread

  std::mutex mutex_;
  std::condition_variable queued_;  // a piece waits or the pool stops
  std::condition_variable done_;    // a piece was deflated
  std::deque<Piece*> waiting_;      // guarded by mutex_
  bool stopping_ = false;           // guarded by mutex_
  std::vector<std::thread> threads_;
};

}  // namespace xlsx
