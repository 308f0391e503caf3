#pragma once
// The dictionary of one column chunk: distinct values in order of first
// appearance, kept as the body of the dictionary page they will become
// (plain encoding), with an open-addressing index over it.
//
//   Dictionary dict(/*length_prefixed=*/true);   // byte arrays
//   uint32_t i = dict.index_of("Paris");         // 0, then 0 again
//   write_page(dict.page_body(), dict.size());

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace parquet {

/// Single-threaded.
class Dictionary {
 public:
  /// `length_prefixed`: values are byte arrays, stored with a 4-byte length.
  explicit Dictionary(bool length_prefixed) : length_prefixed_(length_prefixed) {}

  /// The index of `value` (plain bytes, without a length), added when new.
  uint32_t index_of(std::string_view value);
  std::size_t size() const { return starts_.size(); }
  /// The dictionary page's body: every value in plain encoding.
  const std::string& page_body() const { return body_; }
  void clear();

 private:
  std::string_view value(uint32_t i) const;
  void grow();

  bool length_prefixed_;
  std::string body_;
  std::vector<uint32_t> starts_;  // where each value's bytes start in body_
  std::vector<uint64_t> hashes_;  // of each value, to rehash without rereading
  std::vector<int32_t> slots_;    // value index or -1; a power of two, at most half full
};

}  // namespace parquet
