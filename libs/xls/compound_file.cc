/*
 * Takes one named stream out of a compound file held in memory. read_stream makes a Container for
 * a single call; stream checks the header, has read_fat build the sector table, then follows
 * chains through that table to the directory, the mini table and the wanted stream. The sizes,
 * body_ and fat_ must be set in that order, since each step reads through the ones before. Streams
 * below the header's cutoff come from the mini stream, which the root entry supplies.
 */
#include "xls/compound_file.h"

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <vector>

#include "xls/internal/fields.h"

namespace xls {

namespace {

using detail::u16;
using detail::u32;

constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::uint32_t kFree = 0xFFFFFFFF;
constexpr unsigned char kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

tl::unexpected<Error> fail(std::string message) { return tl::unexpected(Error{std::move(message)}); }

class Container {
 public:
  // Holds only a view, so the file's bytes must outlive this object; the streams it returns are
  // copies.
  explicit Container(std::string_view file) : file_(file) {}

  Expected<std::optional<std::string>> stream(std::string_view wanted) {
    if (file_.size() < 512 || std::memcmp(file_.data(), kSignature, 8) != 0)
      return fail("not a legacy workbook: no compound-file signature");
    unsigned shift = u16(file_, 0x1E), mini_shift = u16(file_, 0x20);
    if ((shift != 9 && shift != 12) || mini_shift != 6)
      return fail("the workbook's container header is broken");
    // Sizes are stored as powers of two: 9 gives 512 bytes, 12 gives 4096, and 6 gives mini
    // sectors of 64.
    sector_size_ = std::size_t{1} << shift;
    mini_size_ = std::size_t{1} << mini_shift;
    // Sector 0 starts one whole sector into the file, so with 4096-byte sectors the header takes
    // 4096 bytes. The min keeps substr from throwing on a file shorter than that.
    body_ = file_.substr(std::min(file_.size(), sector_size_));
    if (auto ok = read_fat(); !ok) return tl::unexpected(ok.error());

    auto dir = chain(u32(file_, 0x30), fat_, sector_size_, body_);
    if (!dir) return tl::unexpected(dir.error());
    std::uint32_t cutoff = u32(file_, 0x38);
    auto mini_fat_bytes = chain(u32(file_, 0x3C), fat_, sector_size_, body_);
    if (!mini_fat_bytes) return tl::unexpected(mini_fat_bytes.error());
    std::vector<std::uint32_t> mini_fat(mini_fat_bytes->size() / 4);
    for (std::size_t i = 0; i < mini_fat.size(); ++i) mini_fat[i] = u32(*mini_fat_bytes, i * 4);

    std::string mini_stream;
    bool root_seen = false;
    // Directory entries are 128 bytes each; a partial one at the end isn't looked at. An entry
    // placed before the root would find the mini stream still empty.
    for (std::size_t at = 0; at + 128 <= dir->size(); at += 128) {
      std::string_view entry = std::string_view(*dir).substr(at, 128);
      unsigned type = static_cast<unsigned char>(entry[0x42]);
      std::uint32_t start = u32(entry, 0x74);
      std::uint64_t size = u32(entry, 0x78);
      if (type == 5) {  // root: owns the mini stream; a second root is ignored
        if (root_seen) continue;
        root_seen = true;
        auto bytes = chain(start, fat_, sector_size_, body_, size);
        if (!bytes) return tl::unexpected(bytes.error());
        mini_stream = std::move(*bytes);
        continue;
      }
      if (type != 2 || !named(entry, wanted)) continue;
      // The size picks both table and area: with a cutoff of 4096, a stream of 4095 bytes is in
      // mini sectors and one of 4096 in full sectors.
      auto bytes = size < cutoff ? chain(start, mini_fat, mini_size_, mini_stream, size)
                                 : chain(start, fat_, sector_size_, body_, size);
      if (!bytes) return tl::unexpected(bytes.error());
      return std::optional<std::string>(std::move(*bytes));
    }
    // No match isn't an error: the caller can look for another name.
    return std::optional<std::string>();
  }

 private:
  Expected<void> read_fat() {
    std::vector<std::uint32_t> fat_sectors;
    std::uint32_t count = u32(file_, 0x2C);
    // The table can't need more sectors than the file has room for, so a false count is refused
    // before anything grows by it.
    std::size_t max_sectors = file_.size() / sector_size_ + 1;
    if (count > max_sectors) return fail("the workbook's container header is broken");
    // The header has room for 109 table sectors: 0x4C + 109 * 4 is 512, its end.
    for (std::size_t i = 0; i < 109 && fat_sectors.size() < count; ++i)
      fat_sectors.push_back(u32(file_, 0x4C + i * 4));
    std::uint32_t difat = u32(file_, 0x44);
    for (std::size_t hops = 0; fat_sectors.size() < count && difat < kEndOfChain; ++hops) {
      if (hops > max_sectors) return fail("the workbook's container has a looping sector chain");
      auto sector = at(difat, sector_size_, body_);
      if (!sector) return tl::unexpected(sector.error());
      // The last field of such a sector links to the next one, so 512 bytes give 127 entries and
      // the link.
      std::size_t per = sector_size_ / 4 - 1;
      for (std::size_t i = 0; i < per && fat_sectors.size() < count; ++i)
        fat_sectors.push_back(u32(*sector, i * 4));
      difat = u32(*sector, per * 4);
    }
    // Sectors are added in list order, because a position in fat_ is a sector number: with
    // 512-byte sectors, the second table sector starts at entry 128.
    for (std::uint32_t s : fat_sectors) {
      auto sector = at(s, sector_size_, body_);
      if (!sector) return tl::unexpected(sector.error());
      for (std::size_t i = 0; i < sector_size_ / 4; ++i) fat_.push_back(u32(*sector, i * 4));
    }
    return {};
  }

  bool named(std::string_view entry, std::string_view wanted) {
    std::size_t bytes = u16(entry, 0x40);
    if (bytes < 2 || bytes > 64) return false;
    // The length is in bytes and counts the closing null: "Workbook" has 18, and 18 / 2 - 1 is 8.
    std::size_t chars = bytes / 2 - 1;
    if (chars != wanted.size()) return false;
    for (std::size_t i = 0; i < chars; ++i) {
      std::uint16_t c = u16(entry, i * 2);
      char w = wanted[i];
      auto lower = [](unsigned x) { return x >= 'A' && x <= 'Z' ? x + 32 : x; };
      if (lower(c) != lower(static_cast<unsigned char>(w))) return false;
    }
    return true;
  }

  // Sector `n` of an area: the file's sectors after its header, or the mini stream.
  static Expected<std::string_view> at(std::uint32_t n, std::size_t size, std::string_view area) {
    std::size_t offset = static_cast<std::size_t>(n) * size;
    // Only the start must be inside; the last sector may come back shorter than `size`.
    if (offset >= area.size()) return fail("the workbook's container points past its end");
    return area.substr(offset, size);
  }

  // The bytes of a sector chain, cut to `size` when given.
  static Expected<std::string> chain(std::uint32_t start, const std::vector<std::uint32_t>& fat,
                                     std::size_t sector, std::string_view area,
                                     std::optional<std::uint64_t> size = std::nullopt) {
    std::string out;
    std::size_t hops = 0;
    // A chain longer than the sectors of its area visits one twice: it loops.
    // (The table may list more sectors than the file holds.)
    const std::size_t sectors = area.size() / sector + 1;
    for (std::uint32_t s = start; s != kEndOfChain && s != kFree; s = fat[s]) {
      // Counted before the sector is read, so a loop ends here instead of growing `out` without
      // bound. The table's own size is a limit too.
      if (++hops > std::min(fat.size(), sectors)) return fail("the workbook's container has a looping sector chain");
      if (s >= fat.size()) return fail("the workbook's container points past its end");
      auto bytes = at(s, sector, area);
      if (!bytes) return tl::unexpected(bytes.error());
      out.append(*bytes);
      // Stops once enough is read, so links after the needed sectors aren't followed.
      if (size && out.size() >= *size) break;
    }
    if (size) {
      // 700 bytes in 512-byte sectors are read as 1024 and cut back to 700; a chain that ends
      // early is an error, not a shorter stream.
      if (out.size() < *size) return fail("a stream of the workbook's container is cut short");
      out.resize(*size);
    }
    return out;
  }

  std::string_view file_;
  std::string_view body_;  // the sectors after the header
  std::size_t sector_size_ = 512, mini_size_ = 64;
  std::vector<std::uint32_t> fat_;
};

}  // namespace

Expected<std::optional<std::string>> read_stream(std::string_view file, std::string_view name) {
  return Container(file).stream(name);
}

}  // namespace xls
