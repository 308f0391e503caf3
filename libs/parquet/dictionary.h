#pragma once
// The dictionary of one column chunk: distinct values in order of first
// appearance, kept as the body of the dictionary page they will become
// (plain encoding), with an open-addressing index over it.
//
//   Dictionary dict(Dictionary::kByteArrays, 1000);
//   uint32_t i = dict.index_of("Paris", Dictionary::hash("Paris"));   // 0, then 0 again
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

  /// `value_width`: the bytes of each value, or kByteArrays; `max_size`:
  /// the most values it will be given, which sets how many bits of each
  /// slot hold an index and how many a hash tag.
  Dictionary(std::size_t value_width, std::size_t max_size);

  /// What `index_of` and `prefetch` take of a value.
  static uint64_t hash(std::string_view value);
  /// The index of `value` (plain bytes, without a length), added when new;
  /// `hash` is `hash(value)`.
  uint32_t index_of(std::string_view value, uint64_t hash);
  /// Starts fetching the slot `index_of` will look at first for a value of
  /// this hash.
  void prefetch(uint64_t hash) const;
  std::size_t size() const { return size_; }
  /// The value of index `i` (plain bytes, without a length).
  std::string_view value(uint32_t i) const;
  /// The dictionary page's body: every value in plain encoding.
  const std::string& page_body() const { return body_; }
  /// Drops the index but keeps the page body: once a chunk stops using its
  /// dictionary, only the page is still needed. `index_of` may not be
  /// called again before `clear`.
  void freeze();
  /// Empties it and lets go of its memory.
  void clear();

 private:
  // A slot is the value's index plus one (0: empty) in its low
  // `index_bits_`, and above them the top bits of the value's hash, checked
  // before the bytes: four bytes a slot, since for a column of unique
  // values the table takes more memory than the values themselves.
  using Slot = uint32_t;
  Slot slot_of(uint32_t index, uint64_t hash) const;
  void grow();

  std::size_t width_;
  int index_bits_;
  Slot index_mask_;
  std::size_t size_ = 0;
  std::string body_;
  std::vector<uint32_t> starts_;  // byte arrays: where each value's bytes start in body_
  std::vector<Slot> slots_;       // a power of two, at most three quarters full
};

}  // namespace parquet
