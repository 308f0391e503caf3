#pragma once
// Shared, immutable byte buffers and the growable buffer they are built in.
//
// A `Buffer` is a view (pointer and size) plus shared ownership of the
// allocation it points into, so slicing and copying are cheap and a view
// keeps its parent alive: the IPC reader hands out column buffers that
// point straight into the stream payload.
//
//   columnar::BufferBuilder b;
//   b.append(bytes.data(), bytes.size());
//   columnar::Buffer all = b.finish();
//   columnar::Buffer tail = all.slice(8, all.size() - 8);  // shares `all`'s memory

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result/result.h"

namespace columnar {

/// Allocations made here start on this boundary, which suits every Arrow
/// buffer and SIMD loads.
inline constexpr std::size_t kBufferAlignment = 64;

class Buffer {
 public:
  /// An empty buffer (no allocation); also what an absent validity bitmap is.
  Buffer() = default;

  /// Copies `bytes` into a fresh aligned allocation.
  static Buffer copy_of(std::span<const std::byte> bytes);
  static Buffer copy_of(std::string_view bytes);
  /// Takes ownership of `bytes` without copying.
  static Buffer wrap(std::vector<std::byte> bytes);
  /// A view of `size` bytes at `data`, kept valid by `owner`.
  static Buffer view(std::shared_ptr<const void> owner, const std::byte* data, std::size_t size);
  /// Maps a whole file read-only. The mapping lives as long as any view of it.
  [[nodiscard]] static result::Result<Buffer> map_file(const std::string& path);

  const std::byte* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::byte> span() const { return {data_, size_}; }
  std::string_view as_string_view() const {
    return {reinterpret_cast<const char*>(data_), size_};
  }
  template <class T>
  const T* data_as() const {
    return reinterpret_cast<const T*>(data_);
  }

  /// The bytes [offset, offset + length) as a buffer sharing this one's
  /// allocation; both bounds are clamped to the buffer.
  Buffer slice(std::size_t offset, std::size_t length) const;
  Buffer slice(std::size_t offset) const { return slice(offset, size_); }

  /// Byte-wise equality of the viewed ranges.
  bool equals(const Buffer& other) const;

 private:
  std::shared_ptr<const void> owner_;
  const std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};

/// A growable, 64-byte aligned byte buffer whose bytes past `size()` up to
/// the capacity are zero, so padding written from it is deterministic.
/// Single-threaded.
class BufferBuilder {
 public:
  BufferBuilder() = default;
  BufferBuilder(BufferBuilder&&) noexcept;
  BufferBuilder& operator=(BufferBuilder&&) noexcept;
  ~BufferBuilder();

  std::byte* data() { return data_; }
  const std::byte* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }

  void reserve(std::size_t capacity);
  /// Grows or shrinks to `size` bytes; new bytes are zero.
  void resize(std::size_t size);
  void append(const void* bytes, std::size_t length);
  void append_zeros(std::size_t length);
  template <class T>
  void append_value(const T& value) {
    append(&value, sizeof(T));
  }
  template <class T>
  T* mutable_data_as() {
    return reinterpret_cast<T*>(data_);
  }

  /// Hands the bytes over as a `Buffer` and leaves this builder empty.
  Buffer finish();

 private:
  std::byte* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

/// Bit-level helpers for validity bitmaps and boolean data (LSB first).
namespace bits {

inline bool get(const std::byte* bitmap, int64_t i) {
  return (std::to_integer<uint8_t>(bitmap[i >> 3]) >> (i & 7)) & 1;
}
inline void set(std::byte* bitmap, int64_t i, bool value) {
  auto byte = std::to_integer<uint8_t>(bitmap[i >> 3]);
  const auto mask = static_cast<uint8_t>(1u << (i & 7));
  bitmap[i >> 3] = std::byte(value ? (byte | mask) : (byte & ~mask));
}
inline int64_t bytes_for(int64_t bit_count) { return (bit_count + 7) / 8; }

/// Number of set bits in [offset, offset + length).
int64_t count_set(const std::byte* bitmap, int64_t offset, int64_t length);
/// Copies `length` bits starting at bit `offset` to a fresh bitmap starting
/// at bit 0.
Buffer copy_range(const std::byte* bitmap, int64_t offset, int64_t length);

}  // namespace bits

}  // namespace columnar
