#pragma once
// The dictionary of one column chunk: distinct values in order of first
// appearance, kept as the body of the dictionary page they will become
// (plain encoding), with an open-addressing index over it.
//
//   Dictionary dict(Dictionary::kByteArrays);
//   uint32_t i = dict.index_of("Paris");   // 0, then 0 again
//   write_page(dict.page_body(), dict.size());

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace parquet {

/// Single-threaded.
class Dictionary {
 public:
  /// Values of variable length, stored with a 4-byte length before each.
  static constexpr std::size_t kByteArrays = 0;

  /// `value_width`: the bytes of each value, or kByteArrays.
  explicit Dictionary(std::size_t value_width) : width_(value_width) {}

  /// The index of `value` (plain bytes, without a length), added when new.
  uint32_t index_of(std::string_view value);
  std::size_t size() const { return size_; }
  /// The dictionary page's body: every value in plain encoding.
  const std::string& page_body() const { return body_; }
  /// Drops the index but keeps the page body: once a chunk stops using its
  /// dictionary, only the page is still needed. `index_of` may not be
  /// called again before `clear`.
  void freeze();
  void clear();

 private:
  struct Slot {
    int32_t index = -1;  // -1: empty
    uint32_t tag = 0;    // the hash's high bits, checked before the bytes
  };
  std::string_view value(uint32_t i) const;
  void grow();

  std::size_t width_;
  std::size_t size_ = 0;
  std::string body_;
  std::vector<uint32_t> starts_;  // byte arrays: where each value's bytes start in body_
  std::vector<Slot> slots_;       // a power of two, at most three quarters full
};

}  // namespace parquet
