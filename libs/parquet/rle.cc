/*
 * Turns small integers into the RLE / bit-packed hybrid, and booleans into plain bits. `encode`
 * scans for runs and holds back the literals before them, then flushes those through `bit_packed`
 * and the run through `rle_run`. The low bit of each header tells the two apart: 1 for packed
 * groups, 0 for a run.
 */
#include "parquet/rle.h"

#include <bit>

namespace parquet::rle {
namespace {

// Seven bits a byte, lowest first, the high bit set on all but the last: 600 becomes D8 04.
void varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// `count` values from `values`, in groups of eight; a last short group is
// padded with zeros.
template <class T>
void bit_packed(std::string& out, const T* values, std::size_t count, int bit_width) {
  const std::size_t groups = (count + 7) / 8;
  varint(out, groups << 1 | 1);
  uint64_t buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < groups * 8; ++i) {
    buffer |= static_cast<uint64_t>(i < count ? values[i] : 0) << bits;
    bits += bit_width;
    // Fewer than 8 bits stay behind, so even 32-bit values fit the buffer; eight values always end
    // on a whole byte.
    while (bits >= 8) {
      out.push_back(static_cast<char>(buffer & 0xFF));
      buffer >>= 8;
      bits -= 8;
    }
  }
}

void rle_run(std::string& out, uint32_t value, std::size_t count, int bit_width) {
  varint(out, count << 1);
  for (int b = 0; b < bit_width; b += 8) out.push_back(static_cast<char>(value >> b & 0xFF));
}

template <class T>
void encode(std::string& out, std::span<const T> values, int bit_width) {
  const std::size_t n = values.size();
  std::size_t literal_start = 0;
  std::size_t i = 0;
  while (i < n) {
    std::size_t run = 1;
    while (i + run < n && values[i + run] == values[i]) ++run;
    if (run < 8) {
      i += run;
      continue;
    }
    // Literals before a run must fill whole groups of eight: lend them the
    // run's first values, unless the run would then be too short to pay.
    const std::size_t pad = (8 - (i - literal_start) % 8) % 8;
    // `run` is at least 8 and `pad` at most 7, so this can't wrap. After 1, 0, fourteen 1s lend
    // six and keep eight; nine would keep three and stay packed.
    if (run - pad < 8) {
      i += run;
      continue;
    }
    i += pad;
    run -= pad;
    if (i > literal_start) bit_packed(out, values.data() + literal_start, i - literal_start, bit_width);
    rle_run(out, values[i], run, bit_width);
    i += run;
    literal_start = i;
  }
  if (literal_start < n) bit_packed(out, values.data() + literal_start, n - literal_start, bit_width);
}

}  // namespace

void append(std::string& out, std::span<const uint32_t> values, int bit_width) {
  encode(out, values, bit_width);
}

void append(std::string& out, std::span<const uint8_t> values, int bit_width) {
  encode(out, values, bit_width);
}

void append_bits(std::string& out, std::span<const uint8_t> values) {
  uint8_t byte = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    byte |= static_cast<uint8_t>((values[i] & 1) << (i % 8));
    if (i % 8 == 7) {
      out.push_back(static_cast<char>(byte));
      byte = 0;
    }
  }
  if (values.size() % 8) out.push_back(static_cast<char>(byte));
}

// The largest index is size - 1: 257 entries need 9 bits. Sizes 0 and 1 are caught by the first
// branch.
int bit_width_for(std::size_t size) {
  return size <= 2 ? 1 : static_cast<int>(std::bit_width(size - 1));
}

}  // namespace parquet::rle
