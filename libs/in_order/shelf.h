#pragma once
// Buffers that go back and forth between the threads of an `InOrder` pool
// (taken by a worker, filled, handed to the consumer, given back), so that
// their memory is allocated once and not left behind in the allocator's
// per-thread arenas.
//
//   Shelf<std::string> shelf;
//   std::string lines = shelf.take();    // empty: a spare one, or a new one
//   ...
//   shelf.give_back(std::move(lines));

#include <mutex>
#include <utility>
#include <vector>

namespace in_order {

/// Thread-safe.
template <typename Buffer>
class Shelf {
 public:
  /// A spare buffer, emptied when it has `clear()`, or a new one.
  Buffer take() {
    std::lock_guard lock(mutex_);
    if (spare_.empty()) return Buffer{};
    Buffer buffer = std::move(spare_.back());
    spare_.pop_back();
    return buffer;
  }
  void give_back(Buffer buffer) {
    if constexpr (requires { buffer.clear(); }) buffer.clear();
    std::lock_guard lock(mutex_);
    spare_.push_back(std::move(buffer));
  }

 private:
  std::mutex mutex_;
  std::vector<Buffer> spare_;
};

}  // namespace in_order
