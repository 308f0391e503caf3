#include "parquet/dictionary.h"

#include <cstring>
#include <functional>

namespace parquet {
namespace {

uint64_t mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

}  // namespace

// Values of four or eight bytes (most columns) hash as one integer; the
// rest go through the library's string hash, mixed again since it leaves
// the low bits of short keys poorly spread for a power-of-two table.
uint64_t Dictionary::hash(std::string_view v) {
  if (v.size() == 8 || v.size() == 4) {
    uint64_t x = 0;
    std::memcpy(&x, v.data(), v.size());
    return mix(x);
  }
  return mix(std::hash<std::string_view>{}(v));
}

Dictionary::Dictionary(std::size_t value_width, std::size_t max_size) : width_(value_width) {
  index_bits_ = 1;
  while (index_bits_ < 32 && (uint64_t{1} << index_bits_) <= max_size) ++index_bits_;
  index_mask_ = index_bits_ == 32 ? ~Slot{0} : (Slot{1} << index_bits_) - 1;
}

Dictionary::Slot Dictionary::slot_of(uint32_t index, uint64_t hash) const {
  // The tag takes the hash's top bits: the low ones pick the slot.
  const Slot tag = index_bits_ == 32 ? 0 : static_cast<Slot>(hash >> (32 + index_bits_)) << index_bits_;
  return tag | (index + 1);
}

std::string_view Dictionary::value(uint32_t i) const {
  if (width_ != kByteArrays) return std::string_view(body_).substr(i * width_, width_);
  const std::size_t start = starts_[i];
  const std::size_t end = i + 1 < starts_.size() ? starts_[i + 1] - 4 : body_.size();
  return std::string_view(body_).substr(start, end - start);
}

void Dictionary::prefetch(uint64_t hash) const {
  if (!slots_.empty()) __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
}

uint32_t Dictionary::index_of(std::string_view v, uint64_t h) {
  // Up to three quarters full: a 1 MiB dictionary of 8-byte values then
  // fits the table of 2^18 slots instead of doubling it just before the
  // chunk falls back to PLAIN.
  if (4 * (size_ + 1) > 3 * slots_.size()) grow();
  const Slot tag = slot_of(0, h) & ~index_mask_;
  const std::size_t mask = slots_.size() - 1;
  std::size_t s = h & mask;
  for (;; s = (s + 1) & mask) {
    const Slot slot = slots_[s];
    if (slot == 0) break;
    if ((slot & ~index_mask_) == tag) {
      const uint32_t index = (slot & index_mask_) - 1;
      if (value(index) == v) return index;
    }
  }
  slots_[s] = slot_of(static_cast<uint32_t>(size_), h);
  if (width_ == kByteArrays) {
    const auto length = static_cast<uint32_t>(v.size());
    char prefix[4];
    std::memcpy(prefix, &length, 4);
    body_.append(prefix, 4);
    starts_.push_back(static_cast<uint32_t>(body_.size()));
  }
  body_.append(v);
  return static_cast<uint32_t>(size_++);
}

void Dictionary::grow() {
  slots_.assign(slots_.empty() ? 1024 : slots_.size() * 2, Slot{});
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = 0; i < size_; ++i) {
    const uint64_t h = hash(value(static_cast<uint32_t>(i)));
    std::size_t s = h & mask;
    while (slots_[s] != 0) s = (s + 1) & mask;
    slots_[s] = slot_of(static_cast<uint32_t>(i), h);
  }
}

void Dictionary::freeze() {
  std::vector<uint32_t>().swap(starts_);
  std::vector<Slot>().swap(slots_);
}

void Dictionary::clear() {
  size_ = 0;
  std::string().swap(body_);
  std::vector<uint32_t>().swap(starts_);
  std::vector<Slot>().swap(slots_);
}

}  // namespace parquet
