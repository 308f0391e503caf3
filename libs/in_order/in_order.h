#pragma once
// Work shared out to a few threads and taken back in the order it came:
// jobs go to a pool of workers, and what each one made reaches a single
// consumer, on a thread of its own, in the order the jobs were submitted.
// Jobs in flight (queued, being done, or done and waiting for the consumer)
// are bounded by a count and by a sum of weights the caller gives them, so
// memory stays flat whatever the number of jobs. Workers take the jobs in
// the order they were submitted, so a job may wait for the end of one
// submitted before it: that one is already taken.
//
//   InOrder<Piece, Lines> pool({.workers = 8, .jobs = 16, .weight = 32 << 20},
//                              [&](Piece& piece) { return format(piece); },
//                              [&](Lines& lines) { return write(lines); });   // false: stop
//   for (...) if (!pool.submit(piece, bytes)) break;                          // the consumer stopped
//   pool.finish();                                                           // every job consumed

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace in_order {

struct Limits {
  unsigned workers = 1;
  /// Jobs in flight at most.
  std::size_t jobs = 2;
  /// Weights in flight at most; a job heavier than this still goes, alone.
  std::size_t weight = SIZE_MAX;
};

/// Thread-safe for one submitting thread. The destructor finishes.
template <typename Job, typename Done>
class InOrder {
 public:
  using Work = std::function<Done(Job&)>;
  /// Returns false to stop: the jobs not yet consumed are dropped.
  using Consume = std::function<bool(Done&)>;

  InOrder(Limits limits, Work work, Consume consume)
      : limits_(limits), work_(std::move(work)), consume_(std::move(consume)), slots_(std::max<std::size_t>(limits.jobs, 1)) {
    // Where the system gives fewer threads than asked, fewer work; where it
    // gives none, the jobs are done and consumed as they are submitted.
    try {
      consumer_ = std::thread([this] { drain(); });
      for (unsigned i = 0; i < std::max(limits.workers, 1u); ++i) workers_.emplace_back([this] { serve(); });
    } catch (const std::system_error&) {
      if (workers_.empty()) {
        finish();
        inline_ = true;
      }
    }
  }
  InOrder(const InOrder&) = delete;
  InOrder& operator=(const InOrder&) = delete;
  ~InOrder() { finish(); }

  /// Queues `job`; waits while the limits are reached. False, dropping the
  /// job, once the consumer has stopped.
  bool submit(Job job, std::size_t weight) {
    if (inline_) {
      if (stopped_) return false;
      Done done = work_(job);
      stopped_ = !consume_(done);
      return true;
    }
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] {
      const std::uint64_t in_flight = submitted_ - consumed_;
      return stopped_ || (in_flight < slots_.size() && (in_flight == 0 || weight_ + weight <= limits_.weight));
    });
    if (stopped_) return false;
    Slot& slot = slots_[submitted_ % slots_.size()];
    slot.job = std::move(job);
    slot.weight = weight;
    weight_ += weight;
    ++submitted_;
    queued_.notify_one();
    return true;
  }

  /// Waits until every submitted job is consumed, or dropped after a stop,
  /// and ends the threads. Idempotent.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      if (closing_) return;
      closing_ = true;
    }
    queued_.notify_all();
    made_.notify_all();
    for (auto& worker : workers_) worker.join();
    if (consumer_.joinable()) consumer_.join();
  }

  /// Whether the consumer stopped the work.
  bool stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
  }

 private:
  struct Slot {
    std::optional<Job> job;
    std::optional<Done> done;
    std::size_t weight = 0;
  };

  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      queued_.wait(lock, [&] { return stopped_ || taken_ < submitted_ || closing_; });
      if (stopped_ || taken_ == submitted_) return;
      Slot& slot = slots_[taken_++ % slots_.size()];
      Job job = std::move(*slot.job);
      slot.job.reset();
      lock.unlock();
      Done done = work_(job);
      lock.lock();
      slot.done = std::move(done);
      made_.notify_all();
    }
  }

  void drain() {
    std::unique_lock lock(mutex_);
    for (;;) {
      Slot& slot = slots_[consumed_ % slots_.size()];
      made_.wait(lock, [&] { return slot.done || (closing_ && consumed_ == submitted_); });
      if (!slot.done) return;
      Done done = std::move(*slot.done);
      slot.done.reset();
      lock.unlock();
      const bool go_on = consume_(done);
      lock.lock();
      weight_ -= slot.weight;
      ++consumed_;
      if (!go_on) {
        stopped_ = true;
        queued_.notify_all();
      }
      room_.notify_one();
      if (stopped_) return;
    }
  }

  Limits limits_;
  Work work_;
  Consume consume_;
  mutable std::mutex mutex_;
  std::condition_variable queued_;  // a job to take, or the end
  std::condition_variable made_;    // a job done, or the end
  std::condition_variable room_;    // room for another job, or a stop
  std::vector<Slot> slots_;         // a ring: job n in slot n % size
  std::uint64_t submitted_ = 0;
  std::uint64_t taken_ = 0;
  std::uint64_t consumed_ = 0;
  std::size_t weight_ = 0;
  bool closing_ = false;
  bool stopped_ = false;
  bool inline_ = false;  // no threads to be had: each job done as it comes
  std::vector<std::thread> workers_;
  std::thread consumer_;
};

}  // namespace in_order
