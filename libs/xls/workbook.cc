/*
 * Turns a legacy workbook into rows of typed cells. open loads the file and from_bytes takes its
 * Workbook stream out of the container; read_globals walks the records at the stream's start for
 * sheet names and offsets, shared strings and date styles. rows relies on that state: it walks one
 * sheet's records from its offset and makes cells of the kinds it knows. Records splits the stream
 * into records, and Pieces reads strings that run over several. Both hold views into the stream,
 * not copies.
 */
#include "xls/workbook.h"

#include <cstdio>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <map>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "utf8/utf8.h"
#include "xls/compound_file.h"
#include "xls/internal/fields.h"
#include "xlsx/date_format.h"

namespace xls {

namespace {

using detail::f64;
using detail::u16;
using detail::u32;

// The record types acted on here; the walks step over others by their length.
enum Record : std::uint16_t {
  kFormula = 0x0006,
  kEof = 0x000A,
  kDateMode = 0x0022,
  kFilePass = 0x002F,
  kContinue = 0x003C,
  kBoundSheet = 0x0085,
  kMulRk = 0x00BD,
  kXf = 0x00E0,
  kSst = 0x00FC,
  kLabelSst = 0x00FD,
  kNumber = 0x0203,
  kLabel = 0x0204,
  kBoolErr = 0x0205,
  kString = 0x0207,
  kRk = 0x027E,
  kBof = 0x0809,
  kFormat = 0x041E,
};

tl::unexpected<Error> fail(std::string message) { return tl::unexpected(Error{std::move(message)}); }

// What a workbook may take in memory. The whole file is read at open; the
// shared strings are kept, and every cell that refers to one copies it, so
// a small file can ask for a great deal: a table of one long string and a
// sheet of many cells referring to it.
constexpr std::uint64_t kMaxFileBytes = std::uint64_t{256} << 20;
constexpr std::uint64_t kMaxSharedStringBytes = std::uint64_t{128} << 20;
// Checked per call of rows, so each sheet has the whole allowance to itself.
constexpr std::uint64_t kMaxSheetBytes = std::uint64_t{256} << 20;

// Unpacks a number stored in 32 bits. Bit 1 set means a signed integer in the upper 30 bits; clear
// means those are the top bits of a double whose rest is 0. Bit 0 set divides by 100. So 49383,
// which is 12345 * 4 + 3, gives 123.45, and 0x3FF00000 gives 1.
double rk_value(std::uint32_t rk) {
  double v;
  if (rk & 2) {
    v = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
  } else {
    std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xFFFFFFFC) << 32;
    std::memcpy(&v, &bits, 8);
  }
  return rk & 1 ? v / 100 : v;
}

std::string error_name(unsigned code) {
  switch (code) {
    case 0x00: return "#NULL!";
    case 0x07: return "#DIV/0!";
    case 0x0F: return "#VALUE!";
    case 0x17: return "#REF!";
    case 0x1D: return "#NAME?";
    case 0x24: return "#NUM!";
    case 0x2A: return "#N/A";
    case 0x2B: return "#GETTING_DATA";
    // A code not listed keeps its number: 5 gives #ERR5.
    default: return fmt::format("#ERR{}", code);
  }
}

Cell number_cell(double v) {
  Cell c;
  c.number = v;
  return c;
}
// The truth value stays in `number` as 1 or 0; only the type tells it from a number.
Cell bool_cell(double v) {
  Cell c = number_cell(v);
  c.type = CellType::Boolean;
  return c;
}
Cell text_cell(CellType type, std::string text) {
  Cell c;
  c.type = type;
  c.text = std::move(text);
  return c;
}

struct RecordView {
  std::uint16_t type;
  std::string_view data;
};

// Walks records from an offset of the stream.
class Records {
 public:
  Records(std::string_view stream, std::size_t at) : s_(stream), at_(at) {}
  std::optional<RecordView> next() {
    // A header is four bytes, type and length. An offset past the end gives no record, so offsets
    // taken from the file need no check of their own.
    if (at_ + 4 > s_.size()) return std::nullopt;
    std::uint16_t type = u16(s_, at_), len = u16(s_, at_ + 2);
    std::size_t start = at_ + 4;
    // Moved before the check, so that after a cut-short record later calls find nothing as well. A
    // record at 100 with length 10 has its data at 104 and the next header at 114.
    at_ = start + len;
    if (at_ > s_.size()) return std::nullopt;  // cut short: ends the walk
    return RecordView{type, s_.substr(start, len)};
  }
  // Looks at the next record and puts the position back, so that one belonging to someone else is
  // left for the main loop.
  std::optional<RecordView> peek() {
    auto saved = at_;
    auto r = next();
    at_ = saved;
    return r;
  }

 private:
  std::string_view s_;
  std::size_t at_;
};

// Reads strings that may run on into CONTINUE records: the record bodies in
// order, where a string's characters resume after a fresh option byte.
class Pieces {
 public:
  // Keeps the views only; the stream behind them must outlive this object.
  explicit Pieces(std::vector<std::string_view> parts) : parts_(std::move(parts)) {}

  bool at_end() const { return part_ >= parts_.size(); }

  std::optional<std::uint8_t> byte() {
    if (!fit(1)) return std::nullopt;
    return static_cast<std::uint8_t>(parts_[part_][pos_++]);
  }
  std::optional<std::uint16_t> word() {
    if (!fit(2)) return std::nullopt;
    auto v = u16(parts_[part_], pos_);
    pos_ += 2;
    return v;
  }
  std::optional<std::uint32_t> dword() {
    if (!fit(4)) return std::nullopt;
    auto v = u32(parts_[part_], pos_);
    pos_ += 4;
    return v;
  }
  // Crosses record boundaries freely and expects no option byte there, unlike the characters of a
  // string.
  bool skip(std::size_t n) {
    while (n > 0) {
      if (!fit(1)) return false;
      std::size_t take = std::min(n, parts_[part_].size() - pos_);
      pos_ += take;
      n -= take;
    }
    return true;
  }

  // An XLUnicodeRichExtendedString (or a plain XLUnicodeString when
  // `extended` is false) with `count` characters.
  std::optional<std::string> unicode(std::size_t count, bool extended) {
    // The option byte comes first, then the count of formatting runs and the size of the extra
    // data, each only if its bit is set. Both must be read here, as they stand before the
    // characters while what they measure comes after.
    auto flags = byte();
    if (!flags) return std::nullopt;
    std::uint16_t runs = 0;
    std::uint32_t ext = 0;
    if (extended && (*flags & 0x08)) {
      auto r = word();
      if (!r) return std::nullopt;
      runs = *r;
    }
    if (extended && (*flags & 0x04)) {
      auto e = dword();
      if (!e) return std::nullopt;
      ext = *e;
    }
    bool wide = *flags & 0x01;
    std::string out;
    std::uint32_t pending_high = 0;
    // `count` is in UTF-16 units, so a character above U+FFFF uses up two.
    for (std::size_t i = 0; i < count; ++i) {
      // Checked before reading, because byte() and word() would cross the boundary by themselves
      // and take the option byte for a character. The new byte may also change the width in the
      // middle of a string.
      if (pos_ >= current_size()) {
        // The characters go on in the next record, after their own option byte.
        if (!next_part()) return std::nullopt;
        auto f = byte();
        if (!f) return std::nullopt;
        wide = *f & 0x01;
      }
      std::uint32_t c;
      if (wide) {
        auto w = word();
        if (!w) return std::nullopt;
        c = *w;
      } else {
        auto b = byte();
        if (!b) return std::nullopt;
        // One-byte characters are the low halves of UTF-16 units: E9 is U+00E9.
        c = *b;
      }
      if (c >= 0xD800 && c <= 0xDBFF) {
        // Held until the next unit shows whether it completes a pair, even when that unit is in
        // the next record.
        pending_high = c;
        continue;
      }
      if (c >= 0xDC00 && c <= 0xDFFF && pending_high) {
        // D83D and DE00: 0x10000 + (0x3D << 10) + 0x200 is U+1F600.
        c = 0x10000 + ((pending_high - 0xD800) << 10) + (c - 0xDC00);
      } else if (c >= 0xD800 && c <= 0xDFFF) {
        c = 0xFFFD;
      }
      // A single unit is below 0x10000, so a larger `c` shows that the held half was used;
      // otherwise it becomes U+FFFD ahead of `c`.
      if (pending_high && !(c >= 0x10000)) utf8::append_char(0xFFFD, out);
      pending_high = 0;
      utf8::append_char(c, out);
    }
    if (pending_high) utf8::append_char(0xFFFD, out);
    // Formatting runs of four bytes each and the extra data are stepped over, so that the next
    // string starts at the right byte.
    if (!skip(std::size_t{runs} * 4) || !skip(ext)) return std::nullopt;
    return out;
  }

 private:
  std::size_t current_size() const { return part_ < parts_.size() ? parts_[part_].size() : 0; }
  bool next_part() {
    if (part_ + 1 >= parts_.size()) return false;
    ++part_;
    pos_ = 0;
    return true;
  }
  // Room for `n` bytes, moving to the next record at a boundary.
  bool fit(std::size_t n) {
    // A loop, since a record may be empty. Running out of records leaves part_ past the last one,
    // so later reads fail too.
    while (part_ < parts_.size() && pos_ >= parts_[part_].size()) {
      if (!next_part()) {
        part_ = parts_.size();
        return false;
      }
    }
    // A number must lie whole in one record: a word with one byte left before the boundary fails
    // instead of being joined.
    return part_ < parts_.size() && pos_ + n <= parts_[part_].size();
  }

  std::vector<std::string_view> parts_;
  std::size_t part_ = 0, pos_ = 0;
};

// A record with the CONTINUE records after it.
std::vector<std::string_view> with_continues(const RecordView& first, Records& records) {
  std::vector<std::string_view> parts{first.data};
  // Takes only CONTINUE records, so `records` is left at the first one after the string data.
  while (auto r = records.peek()) {
    if (r->type != kContinue) break;
    parts.push_back(records.next()->data);
  }
  return parts;
}

}  // namespace

Expected<Workbook> Workbook::open(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!f) return fail(std::generic_category().message(errno));
  std::string bytes;
  char buf[1 << 16];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) {
    bytes.append(buf, n);
    // Checked after each block, so a huge file is given up soon after the limit, not once it is
    // all in memory.
    if (bytes.size() > kMaxFileBytes) return fail(fmt::format("the workbook is larger than {} MiB", kMaxFileBytes >> 20));
  }
  if (std::ferror(f.get())) return fail(std::generic_category().message(errno));
  return from_bytes(std::move(bytes));
}

Expected<Workbook> Workbook::from_bytes(std::string bytes) {
  auto stream = read_stream(bytes, "Workbook");
  if (!stream) return tl::unexpected(stream.error());
  // A broken container has failed above; here it is sound but lacks the stream. The second lookup
  // only picks the better message.
  if (!*stream) {
    auto old = read_stream(bytes, "Book");
    if (old && *old) return fail("the workbook is in a format older than Excel 97, which isn't read");
    return fail("not a legacy workbook: the container holds no Workbook stream");
  }
  Workbook book;
  // The book keeps its own copy of the stream, because sheets are read from it later by offset.
  book.stream_ = std::move(**stream);
  if (auto ok = book.read_globals(); !ok) return tl::unexpected(ok.error());
  return book;
}

Expected<void> Workbook::read_globals() {
  Records records(stream_, 0);
  auto bof = records.next();
  if (!bof || bof->type != kBof || u16(bof->data, 0) != 0x0600)
    return fail("the workbook isn't in the Excel 97-2003 format");
  // Formats and cell styles are gathered apart and joined at the end record, so it doesn't matter
  // which come first.
  std::map<std::uint16_t, bool> formats;
  std::vector<std::uint16_t> xf_formats;
  while (auto r = records.next()) {
    switch (r->type) {
      case kEof: {
        for (std::uint16_t id : xf_formats) {
          auto it = formats.find(id);
          // One entry per style record, in file order, because cells name their style by position.
          // A format defined in the workbook wins over the built-in rule for the same id.
          date_styles_.push_back(it != formats.end() ? it->second : xlsx::builtin_date_format(id));
        }
        return {};
      }
      case kFilePass:
        return fail("the workbook is encrypted");
      case kDateMode:
        date1904_ = u16(r->data, 0) == 1;
        break;
      case kXf:
        xf_formats.push_back(u16(r->data, 2));
        break;
      case kFormat: {
        Pieces p({r->data});
        auto id = p.word();
        auto count = p.word();
        auto code = count ? p.unicode(*count, false) : std::nullopt;
        // A damaged format is passed over, and its id falls back to the built-in rule.
        if (id && code) formats[*id] = xlsx::date_format_code(*code);
        break;
      }
      case kBoundSheet: {
        // Makes byte 5 and the substr at 6 valid: four bytes of offset, two single bytes, then the
        // name with its one-byte length.
        if (r->data.size() < 8) return fail("a sheet record of the workbook is cut short");
        std::uint8_t type = static_cast<std::uint8_t>(r->data[5]);
        Pieces p({r->data.substr(6)});
        auto count = p.byte();
        auto name = count ? p.unicode(*count, false) : std::nullopt;
        if (!name) return fail("a sheet record of the workbook is cut short");
        // Left out of both lists, so names_ and offsets_ stay in step and an index counts
        // worksheets only.
        if (type != 0) break;  // chart, macro or module sheet
        names_.push_back(std::move(*name));
        offsets_.push_back(u32(r->data, 0));
        break;
      }
      case kSst: {
        // The CONTINUE records are consumed here along with the table.
        Pieces p(with_continues(*r, records));
        // The first count isn't needed; the second tells how many strings are stored.
        p.dword();
        auto unique = p.dword();
        if (!unique) return fail("the workbook's shared strings are cut short");
        std::uint64_t kept = 0;
        for (std::uint32_t i = 0; i < *unique && !p.at_end(); ++i) {
          auto count = p.word();
          auto s = count ? p.unicode(*count, true) : std::nullopt;
          if (!s) return fail("the workbook's shared strings are cut short");
          // Each string object counts as well as its text, so a table of very many empty strings
          // also reaches the limit. No room is reserved from the stored count, which may be false.
          kept += sizeof(std::string) + s->size();
          if (kept > kMaxSharedStringBytes)
            return fail(fmt::format("the workbook's shared strings take more than {} MiB", kMaxSharedStringBytes >> 20));
          strings_.push_back(std::move(*s));
        }
        break;
      }
      default:
        break;
    }
  }
  return fail("the workbook is cut short: its global records have no end");
}

Expected<std::vector<Row>> Workbook::rows(std::size_t index) const {
  // The index starts at 0, while the message counts sheets from 1.
  if (index >= offsets_.size()) return fail(fmt::format("the workbook has no sheet {}", index + 1));
  Records records(stream_, offsets_[index]);
  auto bof = records.next();
  // The offset comes from the file, so it must lead to a start record before anything there is
  // taken for cells.
  if (!bof || bof->type != kBof)
    return fail(fmt::format("the sheet `{}` doesn't start where the workbook says", names_[index]));

  std::vector<Row> rows;
  std::map<std::uint32_t, std::size_t> row_at;  // row number -> index in `rows`
  std::uint64_t kept = 0;  // what the cells take, text included
  // Puts one cell in place, whatever order the records come in. Rows stay in the order in which
  // their first cell appears, and the cells of a row are kept sorted by column.
  auto add = [&](std::uint16_t row, std::uint16_t column, std::uint16_t xf, Cell cell) {
    kept += sizeof(Cell) + cell.text.size();
    cell.column = column;
    // Only numbers can be dates, and a style number past the list counts as no date.
    if (cell.type == CellType::Number)
      cell.date = xf < date_styles_.size() && date_styles_[xf];
    // Stored rows start at 0. Widened first, so that 65535 becomes 65536 and doesn't wrap.
    std::uint32_t number = std::uint32_t{row} + 1;
    // An index and not a pointer, since `rows` moves its elements as it grows. For a new row,
    // rows.size() is the place it is about to take.
    auto [it, fresh] = row_at.try_emplace(number, rows.size());
    if (fresh) rows.emplace_back().number = number;
    auto& cells = rows[it->second].cells;
    auto pos = std::lower_bound(cells.begin(), cells.end(), cell.column,
                                [](const Cell& c, std::uint32_t col) { return c.column < col; });
    if (pos != cells.end() && pos->column == cell.column)
      *pos = std::move(cell);
    else
      cells.insert(pos, std::move(cell));
  };
  auto short_record = [&](const RecordView& r, std::size_t need) {
    return r.data.size() < need;
  };

  while (auto r = records.next()) {
    // Stands before the switch, so the last cell is counted even when the end record follows it.
    if (kept > kMaxSheetBytes)
      return fail(fmt::format("the sheet `{}` holds more than {} MiB of cells", names_[index], kMaxSheetBytes >> 20));
    const std::string_view d = r->data;
    switch (r->type) {
      case kEof:
        return rows;
      case kNumber:
        // A short record is skipped, because its absent fields would read as 0 and make a false
        // cell.
        if (short_record(*r, 14)) break;
        add(u16(d, 0), u16(d, 2), u16(d, 4), number_cell(f64(d, 6)));
        break;
      case kRk:
        if (short_record(*r, 10)) break;
        add(u16(d, 0), u16(d, 2), u16(d, 4), number_cell(rk_value(u32(d, 6))));
        break;
      case kMulRk: {
        if (short_record(*r, 6)) break;
        std::uint16_t row = u16(d, 0), first = u16(d, 2);
        // Row and first column, then six bytes per cell, then two closing bytes: 18 bytes give (18
        // - 6) / 6 = 2 cells, with styles at 4 and 10 and values at 6 and 12. The check above
        // keeps the subtraction from wrapping.
        std::size_t count = (d.size() - 6) / 6;
        for (std::size_t i = 0; i < count; ++i)
          add(row, static_cast<std::uint16_t>(first + i), u16(d, 4 + i * 6),
              number_cell(rk_value(u32(d, 6 + i * 6))));
        break;
      }
      case kLabelSst: {
        if (short_record(*r, 10)) break;
        std::uint32_t i = u32(d, 6);
        if (i >= strings_.size())
          return fail(fmt::format("a cell of sheet `{}` refers to a shared string that doesn't exist",
                                  names_[index]));
        add(u16(d, 0), u16(d, 2), u16(d, 4), text_cell(CellType::Text, strings_[i]));
        break;
      }
      case kLabel: {
        // No length check is needed: text can be read only if the six bytes before it are there
        // too. The min keeps substr from throwing on a shorter record.
        Pieces p({d.substr(std::min<std::size_t>(d.size(), 6))});
        auto count = p.word();
        auto text = count ? p.unicode(*count, false) : std::nullopt;
        if (text) add(u16(d, 0), u16(d, 2), u16(d, 4), text_cell(CellType::Text, *text));
        break;
      }
      case kBoolErr: {
        if (short_record(*r, 8)) break;
        auto value = static_cast<std::uint8_t>(d[6]);
        // Byte 7 tells what byte 6 is: an error code when set, otherwise a truth value.
        Cell cell = d[7] ? text_cell(CellType::Error, error_name(value))
                         : bool_cell(value ? 1.0 : 0.0);
        add(u16(d, 0), u16(d, 2), u16(d, 4), std::move(cell));
        break;
      }
      case kFormula: {
        if (short_record(*r, 14)) break;
        std::uint16_t row = u16(d, 0), column = u16(d, 2), xf = u16(d, 4);
        // The saved result fills bytes 6 to 13. FFFF in its last two would make the double a NaN,
        // so it marks a result that isn't a number, with its kind in byte 6 and a truth value or
        // error code in byte 8.
        if (u16(d, 12) != 0xFFFF) {
          add(row, column, xf, number_cell(f64(d, 6)));
          break;
        }
        auto kind = static_cast<std::uint8_t>(d[6]);
        if (kind == 1) {
          add(row, column, xf, bool_cell(d[8] ? 1.0 : 0.0));
        } else if (kind == 2) {
          add(row, column, xf,
              text_cell(CellType::Error, error_name(static_cast<std::uint8_t>(d[8]))));
        } else if (kind == 0) {
          // The text result follows in a STRING record (after any shared-formula records).
          while (auto next = records.peek()) {
            if (next->type == kString) {
              auto s = records.next();
              Pieces p(with_continues(*s, records));
              auto count = p.word();
              auto text = count ? p.unicode(*count, false) : std::nullopt;
              // Text that can't be read leaves the cell out and the walk goes on.
              if (text) add(row, column, xf, text_cell(CellType::Text, *text));
              break;
            }
            // Only these may stand between a formula and its text. Another type ends the search
            // without a cell and, having only been peeked at, goes to the main loop.
            if (next->type != 0x04BC && next->type != 0x0221 && next->type != 0x0236) break;
            records.next();
          }
        }
        break;
      }
      default:
        break;
    }
  }
  // The records ran out before an end record, so the rows gathered so far are dropped, not
  // returned as if whole.
  return fail(fmt::format("the sheet `{}` is cut short", names_[index]));
}

}  // namespace xls
