#pragma once
// Buffers that go back and forth between the threads of an `InOrder` pool
// (taken by a worker, filled, handed to the consumer, given back), so that
// their memory is allocated once and not left behind in the allocator's
// per-thread arenas. A shelf may lend out only a few at once, for large
// buffers that each thread needs now and then: the others wait their turn.
//
//   Shelf<std::string> shelf;
//   std::string lines = shelf.take();    // empty: a spare one, or a new one
//   ...
//   shelf.give_back(std::move(lines));

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace in_order {

/// Thread-safe.
template <typename Buffer>
class Shelf {
 public:
  /// Lends out at most `most` buffers at once.
  explicit Shelf(std::size_t most = SIZE_MAX) : most_(most) {}

  /// A spare buffer, emptied when it has `clear()`, or a new one; waits
  /// while `most` are out.
  Buffer take() {
    std::unique_lock lock(mutex_);
    returned_.wait(lock, [&] { return out_ < most_; });
    ++out_;
    if (spare_.empty()) return Buffer{};
    Buffer buffer = std::move(spare_.back());
    spare_.pop_back();
    return buffer;
  }
  void give_back(Buffer buffer) {
    if constexpr (requires { buffer.clear(); }) buffer.clear();
    {
      std::lock_guard lock(mutex_);
      --out_;
      spare_.push_back(std::move(buffer));
    }
    returned_.notify_one();
  }

 private:
  const std::size_t most_;
  std::mutex mutex_;
  std::condition_variable returned_;
  std::size_t out_ = 0;
  std::vector<Buffer> spare_;
};

}  // namespace in_order
