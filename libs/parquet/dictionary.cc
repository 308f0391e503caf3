#include "parquet/dictionary.h"

#include <cstring>
#include <functional>

namespace parquet {
namespace {

uint64_t hash_of(std::string_view v) {
  // Mixed once more: libstdc++'s string hash leaves the low bits of short
  // keys poorly spread for a power-of-two table.
  uint64_t h = std::hash<std::string_view>{}(v);
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

}  // namespace

std::string_view Dictionary::value(uint32_t i) const {
  const std::size_t start = starts_[i];
  const std::size_t end = i + 1 < starts_.size() ? starts_[i + 1] - (length_prefixed_ ? 4 : 0) : body_.size();
  return std::string_view(body_).substr(start, end - start);
}

uint32_t Dictionary::index_of(std::string_view v) {
  if (slots_.size() < 2 * (starts_.size() + 1)) grow();
  const uint64_t h = hash_of(v);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t s = h & mask;; s = (s + 1) & mask) {
    const int32_t i = slots_[s];
    if (i < 0) {
      slots_[s] = static_cast<int32_t>(starts_.size());
      break;
    }
    if (hashes_[i] == h && value(i) == v) return static_cast<uint32_t>(i);
  }
  if (length_prefixed_) {
    const auto length = static_cast<uint32_t>(v.size());
    char prefix[4];
    std::memcpy(prefix, &length, 4);
    body_.append(prefix, 4);
  }
  starts_.push_back(static_cast<uint32_t>(body_.size()));
  body_.append(v);
  hashes_.push_back(h);
  return static_cast<uint32_t>(starts_.size() - 1);
}

void Dictionary::grow() {
  slots_.assign(slots_.empty() ? 1024 : slots_.size() * 2, -1);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = 0; i < hashes_.size(); ++i) {
    std::size_t s = hashes_[i] & mask;
    while (slots_[s] >= 0) s = (s + 1) & mask;
    slots_[s] = static_cast<int32_t>(i);
  }
}

void Dictionary::clear() {
  body_.clear();
  starts_.clear();
  hashes_.clear();
  slots_.clear();
}

}  // namespace parquet
