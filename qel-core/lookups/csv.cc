/*
 * Cuts comma-separated text into a header and rows in one pass. read_csv loads the file and passes
 * it to parse_csv, which draws one record at a time from Records and holds each to the header's
 * width; the first error ends the parse without partial rows. Records walks the caller's text by
 * pointer and counts lines as it goes, so the text must outlive it, while field values are copied
 * out.
 */
#include "qel-core/lookups/csv.h"

#include <array>
#include <cstring>

#include "qel-core/lookups/text.h"

namespace qel_core::lookups {

namespace {

// The bytes that end an unquoted field.
constexpr auto kEndsField = [] {
  std::array<bool, 256> t{};
  t[','] = t['\n'] = t['\r'] = true;
  return t;
}();

// Cuts records out of the text one at a time.
class Records {
 public:
  explicit Records(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // The next record's fields into `fields` (a cleared, reused vector);
  // false at the end. `line` is where the record starts.
  result::Result<bool> next(std::vector<std::optional<std::string>>& fields, std::uint64_t& line) {
    // Also makes the vector usable again after parse_csv has moved its contents into a row.
    fields.clear();
    while (p_ < end_ && (*p_ == '\n' || *p_ == '\r')) skip_newline();  // blank lines
    if (p_ >= end_) return false;
    line = line_;
    for (;;) {
      // A quote has its special meaning only as the first character of a field; in a"b it is
      // ordinary text.
      if (*p_ == '"') {
        auto quoted = read_quoted(line);
        if (!quoted) return tl::unexpected(quoted.error());
        fields.emplace_back(std::move(*quoted));
      } else {
        const char* start = p_;
        while (p_ < end_ && !kEndsField[static_cast<unsigned char>(*p_)]) ++p_;
        // An empty field is stored as absent, not as an empty text: a,,b gives a, absent, b.
        if (p_ == start)
          fields.emplace_back();
        else
          fields.emplace_back(std::in_place, start, p_);
      }
      if (p_ >= end_) return true;
      if (*p_ == ',') {
        ++p_;
        // A comma at the very end still opens a last, empty field, so "a," has two. Going round
        // the loop instead would read past the end.
        if (p_ >= end_) {
          fields.emplace_back();
          return true;
        }
        continue;
      }
      skip_newline();
      return true;
    }
  }

 private:
  void skip_newline() {
    // CRLF is stepped over as one line break, so the line count goes up once.
    if (*p_ == '\r' && p_ + 1 < end_ && p_[1] == '\n') ++p_;
    ++p_;
    ++line_;
  }

  result::Result<std::optional<std::string>> read_quoted(std::uint64_t record_line) {
    std::uint64_t start_line = line_;
    ++p_;
    std::string value;
    for (;;) {
      const char* stop = p_;
      while (stop < end_ && *stop != '"' && *stop != '\n' && *stop != '\r') ++stop;
      value.append(p_, stop);
      p_ = stop;
      if (p_ >= end_)
        return result::fail("line {}: a quoted field that starts on line {} isn't closed",
                            record_line, start_line);
      if (*p_ == '"') {
        // A doubled quote stands for one and the field goes on: "a""b" reads as a"b.
        if (p_ + 1 < end_ && p_[1] == '"') {
          value += '"';
          p_ += 2;
          continue;
        }
        ++p_;
        if (p_ < end_ && *p_ != ',' && *p_ != '\n' && *p_ != '\r')
          return result::fail("line {}: text follows the closing quote of a field", line_);
        // An empty quoted field is an empty text: absent, like an empty one.
        if (value.empty()) return std::optional<std::string>();
        return std::optional<std::string>(std::move(value));
      }
      // A line break inside the quotes belongs to the value.
      if (*p_ == '\r' && p_ + 1 < end_ && p_[1] == '\n') value += *p_++;
      value += *p_++;
      ++line_;
    }
  }

  const char* p_;
  const char* end_;
  std::uint64_t line_ = 1;
};

}  // namespace

result::Result<RawRows> parse_csv(std::string_view text) {
  RawRows out;
  out.label = "line";
  Records records(text);
  std::vector<std::optional<std::string>> fields;
  std::uint64_t line = 0;
  auto header = records.next(fields, line);
  if (!header) return tl::unexpected(header.error());
  // Text with no record at all gives no columns and no rows, and is not an error.
  if (!*header) return out;
  for (auto& f : fields) out.columns.emplace_back(f ? trim(*f) : std::string_view());
  for (;;) {
    auto more = records.next(fields, line);
    if (!more) return tl::unexpected(more.error());
    if (!*more) return out;
    if (fields.size() != out.columns.size())
      return result::fail("line {}: found a record with {} fields, but the header has {}", line,
                          fields.size(), out.columns.size());
    out.rows.push_back(RawRow{line, std::move(fields)});
    // The move above took the vector's storage, so room for a full record is set aside again.
    fields.reserve(out.columns.size());
  }
}

result::Result<RawRows> read_csv(const std::filesystem::path& path) {
  auto text = read_utf8(path);
  if (!text) return tl::unexpected(text.error());
  std::string_view view = *text;
  // Left in place, the mark would become part of the first column's name and hide a quote that
  // opens it.
  if (view.starts_with("\xEF\xBB\xBF")) view.remove_prefix(3);
  return parse_csv(view);
}

}  // namespace qel_core::lookups
