#pragma once
// Memory that a stream of frames uses again. A result of wide rows comes as
// frames of several megabytes each; allocating and freeing a body and an
// encoding per frame makes the allocator keep ever more of them in its
// arenas (a frame's size differs a little each time, and the reading
// thread allocates what the owner's thread frees), so that a process's
// memory grows with the row count. With one pool of bodies for the frames
// read and one encoder for the frames written, it stays at the few frames
// in flight.
//
//   frame::BodyPool bodies(6);
//   auto frame = frame::read_frame(in, &bodies);   // large bodies come from the pool
//
//   frame::BatchEncoder encoder;
//   auto payload = encoder.encode(batch);          // valid until the next encode
//   frame::write_arrow(out, *payload);

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "columnar/batch.h"
#include "result/result.h"

namespace qel_protocol::frame {

/// Bodies of this size or more come from a pool when one is given; smaller
/// ones (replies, small batches) are left to the allocator.
inline constexpr std::size_t kPooledBodySize = std::size_t{64} << 10;

/// Storage for large frame bodies, 64-byte aligned. A body returns to the
/// pool when the last view of its frame goes, on whatever thread, and a
/// later frame takes it; the pool keeps at most `keep` bodies on its shelf
/// and frees any beyond. Bodies outlive the pool safely. Thread-safe.
class BodyPool {
 public:
  explicit BodyPool(std::size_t keep);

  /// Storage of at least `size` bytes, or null when there is no memory.
  std::shared_ptr<std::byte[]> take(std::size_t size);

  /// Allocations made so far (a shelved body taken again makes none).
  std::size_t allocations() const;

 private:
  struct Shelf;
  std::shared_ptr<Shelf> shelf_;
};

/// Encodes record batches (as `encode_batch`) into one allocation that
/// every batch reuses. Single-threaded.
class BatchEncoder {
 public:
  /// One self-contained Arrow IPC stream holding `batch`, the same bytes
  /// as `encode_batch`; valid until the next call. Fails with the Arrow
  /// library's text.
  [[nodiscard]] result::Result<std::span<const std::byte>> encode(const columnar::RecordBatch& batch);

 private:
  std::vector<std::byte> bytes_;
};

}  // namespace qel_protocol::frame
