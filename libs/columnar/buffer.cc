/*
 * Allocates, shares and grows byte storage, and counts and copies runs of bits in it. A Buffer
 * pairs a pointer and size with a shared owner that frees or unmaps the memory once the last view
 * is gone. BufferBuilder holds its memory by raw pointer until finish passes it to such an owner
 * and leaves the builder empty. Between those points it keeps the bytes from size to capacity
 * zero, which append_zeros depends on.
 */
#include "columnar/buffer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <utility>

namespace columnar {
namespace {

// Hands out at least one aligned block even for size 0, so the result is never null; 65 bytes
// round up to 128. The memory must go back through std::free.
std::byte* allocate(std::size_t size) {
  // aligned_alloc wants a multiple of the alignment.
  const std::size_t rounded = (size + kBufferAlignment - 1) / kBufferAlignment * kBufferAlignment;
  void* p = std::aligned_alloc(kBufferAlignment, std::max(rounded, kBufferAlignment));
  if (!p) throw std::bad_alloc();
  return static_cast<std::byte*>(p);
}

struct FreeDeleter {
  void operator()(const void* p) const { std::free(const_cast<void*>(p)); }
};

// Owns one successful mmap and unmaps it on destruction. Copying is deleted because a second copy
// would unmap the same range again.
class Mapping {
 public:
  Mapping(void* address, std::size_t size) : address_(address), size_(size) {}
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() { ::munmap(address_, size_); }

 private:
  void* address_;
  std::size_t size_;
};

}  // namespace

Buffer Buffer::copy_of(std::span<const std::byte> bytes) {
  std::byte* data = allocate(bytes.size());
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  Buffer b;
  b.owner_ = std::shared_ptr<const void>(data, FreeDeleter{});
  b.data_ = data;
  b.size_ = bytes.size();
  return b;
}

Buffer Buffer::copy_of(std::string_view bytes) {
  return copy_of(std::as_bytes(std::span(bytes.data(), bytes.size())));
}

Buffer Buffer::wrap(std::vector<std::byte> bytes) {
  auto owner = std::make_shared<const std::vector<std::byte>>(std::move(bytes));
  return view(owner, owner->data(), owner->size());
}

Buffer Buffer::view(std::shared_ptr<const void> owner, const std::byte* data, std::size_t size) {
  Buffer b;
  b.owner_ = std::move(owner);
  b.data_ = data;
  b.size_ = size;
  return b;
}

result::Result<Buffer> Buffer::map_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return result::fail("can't open {}: {}", path, std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so it is saved first.
    int err = errno;
    ::close(fd);
    return result::fail("can't read {}: {}", path, std::strerror(err));
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  // mmap rejects a zero length, so an empty file becomes a Buffer without an owner.
  if (size == 0) {
    ::close(fd);
    return Buffer{};
  }
  void* address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  // The mapping outlives the descriptor, so the file is closed on success and failure alike, with
  // errno saved before that.
  int err = errno;
  ::close(fd);
  if (address == MAP_FAILED) return result::fail("can't map {}: {}", path, std::strerror(err));
  auto owner = std::make_shared<const Mapping>(address, size);
  return view(owner, static_cast<const std::byte*>(address), size);
}

Buffer Buffer::slice(std::size_t offset, std::size_t length) const {
  // Clamping offset first keeps size_ - offset from wrapping around: for size 6, slice(4, 100)
  // gives 2 bytes and slice(10, 1) gives none.
  offset = std::min(offset, size_);
  length = std::min(length, size_ - offset);
  return view(owner_, data_ + offset, length);
}

bool Buffer::equals(const Buffer& other) const {
  return size_ == other.size_ && (size_ == 0 || std::memcmp(data_, other.data_, size_) == 0);
}

BufferBuilder::BufferBuilder(BufferBuilder&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      capacity_(std::exchange(o.capacity_, 0)) {}

BufferBuilder& BufferBuilder::operator=(BufferBuilder&& o) noexcept {
  if (this != &o) {
    std::free(data_);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
  }
  return *this;
}

BufferBuilder::~BufferBuilder() { std::free(data_); }

void BufferBuilder::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  // At least doubling keeps the total copying of repeated small appends linear. From capacity 64,
  // a request for 65 gives 128 and one for 200 gives 256.
  const std::size_t grown = std::max({capacity, capacity_ * 2, std::size_t{64}});
  const std::size_t rounded = (grown + kBufferAlignment - 1) / kBufferAlignment * kBufferAlignment;
  std::byte* fresh = allocate(rounded);
  if (size_) std::memcpy(fresh, data_, size_);
  std::memset(fresh + size_, 0, rounded - size_);
  std::free(data_);
  data_ = fresh;
  capacity_ = rounded;
}

void BufferBuilder::resize(std::size_t size) {
  reserve(size);
  // Dropped bytes are wiped so that growing again later exposes zeros, not old data.
  if (size < size_) std::memset(data_ + size, 0, size_ - size);
  size_ = size;
}

void BufferBuilder::append(const void* bytes, std::size_t length) {
  if (length == 0) return;
  reserve(size_ + length);
  std::memcpy(data_ + size_, bytes, length);
  size_ += length;
}

void BufferBuilder::append_zeros(std::size_t length) {
  reserve(size_ + length);
  size_ += length;  // bytes past size_ are kept zero
}

Buffer BufferBuilder::finish() {
  // A builder that never allocated still yields a non-null pointer, thanks to the one-block
  // minimum in allocate.
  if (!data_) return Buffer::copy_of(std::span<const std::byte>{});
  std::byte* data = std::exchange(data_, nullptr);
  const std::size_t size = std::exchange(size_, 0);
  capacity_ = 0;
  return Buffer::view(std::shared_ptr<const void>(data, FreeDeleter{}), data, size);
}

namespace bits {

// Counts single bits up to a byte boundary, then 64-bit words, then whole bytes, then leftover
// bits. Offset 3 and length 70 count 5 bits, one word and 1 bit.
int64_t count_set(const std::byte* bitmap, int64_t offset, int64_t length) {
  int64_t count = 0;
  int64_t i = offset;
  const int64_t end = offset + length;
  for (; i < end && (i & 7); ++i) count += get(bitmap, i);
  for (; i + 64 <= end; i += 64) {
    uint64_t word;
    std::memcpy(&word, bitmap + i / 8, 8);
    count += std::popcount(word);
  }
  for (; i + 8 <= end; i += 8) count += std::popcount(std::to_integer<uint8_t>(bitmap[i / 8]));
  for (; i < end; ++i) count += get(bitmap, i);
  return count;
}

Buffer copy_range(const std::byte* bitmap, int64_t offset, int64_t length) {
  BufferBuilder out;
  const int64_t out_bytes = bytes_for(length);
  out.resize(static_cast<std::size_t>(out_bytes));
  const auto* in = reinterpret_cast<const uint8_t*>(bitmap) + offset / 8;
  auto* dst = out.mutable_data_as<uint8_t>();
  const int shift = static_cast<int>(offset % 8);
  // Bytes of `in` that hold bits of the range; reading past them is out of bounds.
  const int64_t in_bytes = bytes_for(shift + length);
  // Each output byte joins the upper bits of one input byte with the lower bits of the next.
  // Offset 5 and length 9 give shift 5 and two bytes on both sides: the first output byte takes 3
  // bits from in[0] and 5 from in[1], and the second takes its one bit from in[1] without reading
  // in[2].
  for (int64_t j = 0; j < out_bytes; ++j) {
    const unsigned low = in[j] >> shift;
    const unsigned high = shift && j + 1 < in_bytes ? in[j + 1] << (8 - shift) : 0;
    dst[j] = static_cast<uint8_t>(low | high);
  }
  // Clear bits past `length` so padding stays zero.
  if (length % 8) dst[out_bytes - 1] &= static_cast<uint8_t>((1u << (length % 8)) - 1);
  return out.finish();
}

}  // namespace bits
}  // namespace columnar
