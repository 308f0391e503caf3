#pragma once
// A bounded channel between one producing and one consuming thread (any
// number of either works). The bound is the backpressure: a producer that
// gets ahead waits, as it would on a full pipe.
//
//   Channel<Item> items(4);
//   producer:  if (!items.send(std::move(item))) return;   // receiver gone
//   consumer:  auto got = items.receive_for(std::chrono::seconds(2));
//
// Thread-safe: every member may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <variant>

namespace qel_protocol::host {

template <class T>
class Channel {
 public:
  enum class Status { Item, Timeout, Closed };

  explicit Channel(std::size_t capacity) : capacity_(capacity) {}

  /// Blocks while full; false (and `value` dropped) once closed.
  bool send(T value) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }

  /// Blocks while empty; none once closed and drained.
  std::optional<T> receive() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return take(lock);
  }

  /// As `receive`, waiting at most `limit`; an item already there is taken
  /// even with a limit of 0. `status` tells a timeout from a closed channel.
  std::optional<T> receive_for(std::chrono::milliseconds limit, Status& status) {
    std::unique_lock lock(mutex_);
    const bool ready = not_empty_.wait_for(lock, limit, [&] { return closed_ || !items_.empty(); });
    if (!ready) {
      status = Status::Timeout;
      return std::nullopt;
    }
    auto item = take(lock);
    status = item ? Status::Item : Status::Closed;
    return item;
  }

  /// Whether no item waits; another thread may change that at once.
  bool empty() {
    std::lock_guard lock(mutex_);
    return items_.empty();
  }

  /// Wakes every waiter; later sends fail, items already sent can still be received.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }

  std::mutex mutex_;
  std::condition_variable not_empty_, not_full_;
  std::deque<T> items_;
  std::size_t capacity_;
  bool closed_ = false;
};

}  // namespace qel_protocol::host
