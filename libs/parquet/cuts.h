#pragma once
// Where row groups end, for a writer whose columns take the slices of rows
// on several threads. A group ends after the slice that brings it to
// `row_group_rows` rows or `row_group_bytes` bytes, counted over every
// column once each has taken the slice: the same rule, checked at the same
// slices, as one thread would follow. So a column may take slice s only
// once its own slice s - 1 is done and the end after slice s - 1 is known.
// That is known at once where the group surely goes on (its rows and an
// upper bound of its bytes, `growth_bound` of each slice, stay under the
// limits), and then the columns go their own pace; else it is settled when
// the last column is done with the slice, and the columns meet there.
//
//   cuts.open(rows, growth);                // slice s, on the submitting thread
//   auto before = cuts.wait(s, column);     // a worker, then its work
//   cuts.done(s, column, bytes, failed);

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace parquet {

/// Thread-safe.
class Cuts {
 public:
  Cuts(int columns, int64_t row_group_rows, int64_t row_group_bytes)
      : columns_(columns), row_group_rows_(row_group_rows), row_group_bytes_(row_group_bytes), next_(columns, 0) {}

  /// How the group stands after a slice.
  struct Settled {
    bool cut = false;     // the group ended after it
    bool failed = false;  // a column failed on it or before
  };

  /// Opens the next slice, of `rows` rows, whose columns grow the group by
  /// at most `growth` bytes.
  void open(int64_t rows, int64_t growth) {
    std::lock_guard lock(mutex_);
    pending_rows_ += rows;
    pending_growth_ += growth;
    const bool cut = settled_.cut;
    const bool sure = (cut ? 0 : settled_.group_rows) + pending_rows_ < row_group_rows_ &&
                      (cut ? 0 : settled_.bytes) + pending_growth_ < row_group_bytes_;
    open_.push_back({rows, growth, sure});
  }

  /// Waits until `column` is done with slice `slice - 1` and the end after
  /// it is known, and tells how it stands (failed once abandoned).
  Settled wait(int64_t slice, int column) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] {
      return abandoned_ ||
             (next_[column] == slice &&
              (slice == settled_count_ || open_[static_cast<std::size_t>(slice - 1 - settled_count_)].sure));
    });
    if (abandoned_) return {false, true};
    if (slice == settled_count_) return {settled_.cut, settled_.failed};
    return {};  // slice - 1 is open, and surely goes on
  }

  /// `column` is done with `slice`, left at `bytes` bytes, failed or not;
  /// the last column done settles the end after the slice.
  void done(int64_t slice, int column, int64_t bytes, bool failed) {
    std::lock_guard lock(mutex_);
    next_[column] = slice + 1;
    // Each column takes the slices in order, so the oldest open slice is
    // the first to have every column done.
    Open& s = open_[static_cast<std::size_t>(slice - settled_count_)];
    s.bytes += bytes;
    s.failed = s.failed || failed;
    if (++s.done == columns_) {
      const int64_t group_rows = (settled_.cut ? 0 : settled_.group_rows) + s.rows;
      settled_.cut = !s.sure && (group_rows >= row_group_rows_ || s.bytes >= row_group_bytes_);
      settled_.failed = settled_.failed || s.failed;
      settled_.group_rows = group_rows;
      settled_.bytes = s.bytes;
      pending_rows_ -= s.rows;
      pending_growth_ -= s.growth;
      open_.pop_front();
      ++settled_count_;
    }
    changed_.notify_all();
  }

  /// The rows in the open group after every slice opened so far, once all
  /// are settled (waits for that, or for `abandon`: then 0).
  int64_t group_rows() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return abandoned_ || open_.empty(); });
    if (abandoned_ || settled_.cut) return 0;
    return settled_.group_rows;
  }

  /// The work stopped: slices not yet settled never will be.
  void abandon() {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    changed_.notify_all();
  }

 private:
  struct Open {
    int64_t rows;
    int64_t growth;
    bool sure;  // the group surely goes on after it
    int done = 0;
    int64_t bytes = 0;
    bool failed = false;
  };
  // The group after the newest settled slice.
  struct Group {
    bool cut = false;
    bool failed = false;
    int64_t group_rows = 0;
    int64_t bytes = 0;
  };

  const int columns_;
  const int64_t row_group_rows_;
  const int64_t row_group_bytes_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int64_t> next_;  // per column: the slice it takes next
  Group settled_;
  int64_t settled_count_ = 0;  // slices settled, the oldest first
  std::deque<Open> open_;      // slice settled_count_ and on
  int64_t pending_rows_ = 0;   // of open_
  int64_t pending_growth_ = 0;
  bool abandoned_ = false;
};

}  // namespace parquet
