#pragma once
// The RLE / bit-packed hybrid encoding of small unsigned integers, used for
// definition levels and dictionary indices: runs of eight or more equal
// values become RLE runs, everything else groups of eight values packed
// `bit_width` bits each, least significant bit first.
//
//   std::string out;
//   parquet::rle::append(out, levels, /*bit_width=*/1);

#include <cstdint>
#include <span>
#include <string>

namespace parquet::rle {

/// Appends the encoding of `values` (each below 2^bit_width, bit_width 1
/// to 32) to `out`, without a length prefix. The last bit-packed group is
/// padded with zeros; readers stop at the page's value count.
void append(std::string& out, std::span<const uint32_t> values, int bit_width);
void append(std::string& out, std::span<const uint8_t> values, int bit_width);

/// Packs `values` (0 or 1) one bit each, least significant bit first: the
/// plain encoding of booleans.
void append_bits(std::string& out, std::span<const uint8_t> values);

/// The bits an index into a dictionary of `size` entries needs; at least 1.
int bit_width_for(std::size_t size);

}  // namespace parquet::rle
