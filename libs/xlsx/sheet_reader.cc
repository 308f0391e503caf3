/*
 * Turns a worksheet's XML into rows, pulling no more input than the next row needs. Each call to
 * next() pumps the parser until a row is queued; during the pump the parser calls back into
 * start(), text() and end(), which gather one cell at a time and queue a row when it closes
 * holding cells. Cells are resolved against the shared strings and date styles of the workbook, so
 * those must be loaded before a reader is made. Errors met inside the callbacks are stored,
 * because the callbacks return nothing, and next() reports them.
 */
#include "xlsx/sheet_reader.h"

#include <algorithm>
#include <charconv>
#include <deque>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "xlsx/internal/book.h"
#include "xlsx/internal/xml_pull.h"
#include "xlsx/workbook.h"

namespace xlsx {

namespace detail {

namespace {

constexpr std::uint32_t kMaxColumns = 16384;
constexpr std::uint32_t kMaxRows = 1048576;

// "BC12" into a 0-based column and a 1-based row (0 when absent).
bool parse_ref(std::string_view ref, std::uint32_t& column, std::uint32_t& row) {
  std::size_t i = 0;
  std::uint32_t col = 0;
  while (i < ref.size() && ref[i] >= 'A' && ref[i] <= 'Z') {
    // Base 26 without a zero digit: for BC, B gives 2, then 2 * 26 + 3 = 55, stored as column 54.
    col = col * 26 + static_cast<std::uint32_t>(ref[i] - 'A' + 1);
    // Checked at each letter, so a long run of letters is refused before col can overflow.
    if (col > kMaxColumns) return false;
    ++i;
  }
  if (i == 0) return false;
  std::uint32_t r = 0;
  auto [end, ec] = std::from_chars(ref.data() + i, ref.data() + ref.size(), r);
  // The digits must run to the end of the text: B alone and B2x both fail, and neither output is
  // written.
  if (ec != std::errc() || end != ref.data() + ref.size() || r == 0 || r > kMaxRows) return false;
  column = col - 1;
  row = r;
  return true;
}

std::string column_name(std::uint32_t column) {
  std::string out;
  // The reverse of the letters in parse_ref, last letter first: column 54 starts at n = 55, gives
  // C, then n = 54 / 26 = 2 gives B. The n - 1 is what makes Z follow Y without a carry.
  for (std::uint32_t n = column + 1; n > 0; n = (n - 1) / 26)
    out.insert(out.begin(), static_cast<char>('A' + (n - 1) % 26));
  return out;
}

}  // namespace

class SheetState : public XmlHandler {
 public:
  SheetState(std::shared_ptr<const Book> book, PartStream stream)
      : book_(std::move(book)), pull_(std::move(stream), *this) {}

  // One pump may complete several rows or none, hence the queue and the loop. The queue is looked
  // at before finished_, so rows completed by the last pump are still handed out.
  Expected<bool> next(Row& row) {
    while (ready_.empty()) {
      if (error_) return tl::unexpected(Error{*error_});
      if (finished_) return false;
      auto more = pull_.pump();
      if (!more) return tl::unexpected(more.error());
      if (error_) return tl::unexpected(Error{*error_});
      finished_ = !*more;
    }
    row = std::move(ready_.front());
    ready_.pop_front();
    return true;
  }

  void start(std::string_view name, const char** attrs) override {
    if (name == "c") {
      start_cell(attrs);
    } else if (name == "v") {
      // Set when the element opens, not when text arrives, so an empty <v/> in a text cell gives a
      // cell with empty text.
      if (in_cell_) in_value_ = true, has_value_ = true;
    } else if (name == "t") {
      // Several <t> runs of one inline string add to the same value_: "in" and "line" become
      // "inline".
      if (in_inline_ && phonetic_ == 0) in_value_ = true, has_value_ = true;
    } else if (name == "is") {
      in_inline_ = in_cell_;
    } else if (name == "rPh") {
      ++phonetic_;
    } else if (name == "row") {
      const char* r = attribute(attrs, "r");
      // A row without a number follows the one before it. from_chars leaves this default in place
      // when the attribute holds no digits.
      std::uint32_t number = row_.number + 1;
      if (r) std::from_chars(r, r + std::char_traits<char>::length(r), number);
      row_.number = number;
      row_.cells.clear();
      last_column_ = -1;
    }
  }

  void end(std::string_view name) override {
    if (name == "v" || name == "t") {
      in_value_ = false;
    } else if (name == "is") {
      in_inline_ = false;
    } else if (name == "rPh") {
      --phonetic_;
    } else if (name == "c") {
      finish_cell();
    } else if (name == "row") {
      // The number stays in row_ even though the row isn't queued, so a following row without a
      // number counts on from it.
      if (row_.cells.empty()) return;
      auto by_column = [](const Cell& a, const Cell& b) { return a.column < b.column; };
      // Consumers get cells in column order even if the XML lists them otherwise. The stable sort
      // keeps cells that name the same column in document order.
      if (!std::is_sorted(row_.cells.begin(), row_.cells.end(), by_column))
        std::stable_sort(row_.cells.begin(), row_.cells.end(), by_column);
      ready_.push_back(std::move(row_));
      row_.cells = {};  // the moved-from row keeps its number for the next
    }
  }

  void text(std::string_view data) override {
    if (in_value_) value_.append(data);
  }

 private:
  void start_cell(const char** attrs) {
    in_cell_ = true;
    has_value_ = false;
    value_.clear();
    const char* r = attribute(attrs, "r");
    // A cell without a reference goes right after the previous one, or into column 0 at the start
    // of a row, where last_column_ is -1.
    std::uint32_t column = static_cast<std::uint32_t>(last_column_ + 1), row = 0;
    if (r && !parse_ref(r, column, row)) fail(fmt::format("`{}` isn't a cell reference", r));
    // A row number in the cell's reference overrides the one from <row>, and later unnumbered rows
    // count from it.
    if (row != 0 && row != row_.number) row_.number = row;
    column_ = column;
    last_column_ = static_cast<std::int64_t>(column);
    const char* t = attribute(attrs, "t");
    type_ = t ? t : "n";
    date_ = false;
    if (const char* s = attribute(attrs, "s")) {
      std::size_t style = 0;
      std::from_chars(s, s + std::char_traits<char>::length(s), style);
      // A style index past the end of the table means the number isn't a date.
      date_ = style < book_->date_styles.size() && book_->date_styles[style];
    }
  }

  void finish_cell() {
    in_cell_ = false;
    // After an error no more cells are added, though the parser may still deliver the rest of its
    // current input.
    if (!has_value_ || error_) return;
    Cell cell;
    cell.column = column_;
    if (type_ == "s") {
      std::size_t index = 0;
      auto [end, ec] = std::from_chars(value_.data(), value_.data() + value_.size(), index);
      if (ec != std::errc() || index >= book_->strings.size())
        return fail(fmt::format("cell {}{} refers to a shared string that doesn't exist",
                                column_name(column_), row_.number));
      cell.type = CellType::Text;
      cell.text = book_->strings[index];
    } else if (type_ == "str" || type_ == "inlineStr" || type_ == "d") {
      cell.type = CellType::Text;
      cell.text = std::move(value_);
    } else if (type_ == "b") {
      cell.type = CellType::Boolean;
      cell.number = value_ == "1" || value_ == "true" ? 1 : 0;
    } else if (type_ == "e") {
      cell.type = CellType::Error;
      cell.text = std::move(value_);
    } else {
      if (value_.empty()) return;  // <v/>: no value after all
      auto [end, ec] = std::from_chars(value_.data(), value_.data() + value_.size(), cell.number);
      if (ec != std::errc() || end != value_.data() + value_.size())
        return fail(fmt::format("cell {}{} holds `{}`, which isn't a number", column_name(column_),
                                row_.number, value_));
      cell.date = date_;
    }
    value_.clear();
    row_.cells.push_back(std::move(cell));
  }

  // Keeps the first error, since later ones may merely follow from it.
  void fail(std::string message) {
    if (!error_) error_ = std::move(message);
  }

  std::shared_ptr<const Book> book_;
  // Holds a reference to this object as its handler, so a SheetState must stay at one address;
  // SheetReader keeps it behind a unique_ptr, and moving the reader leaves it in place.
  XmlPull pull_;
  std::deque<Row> ready_;
  std::optional<std::string> error_;
  bool finished_ = false;

  Row row_;
  std::int64_t last_column_ = -1;
  std::uint32_t column_ = 0;
  std::string type_;
  bool date_ = false;
  bool in_cell_ = false, in_value_ = false, in_inline_ = false, has_value_ = false;
  int phonetic_ = 0;
  std::string value_;
};

}  // namespace detail

SheetReader::SheetReader(std::unique_ptr<detail::SheetState> state) : state_(std::move(state)) {}
// Defaulted here rather than in the header, because destroying the unique_ptr needs the complete
// SheetState.
SheetReader::SheetReader(SheetReader&&) noexcept = default;
SheetReader& SheetReader::operator=(SheetReader&&) noexcept = default;
SheetReader::~SheetReader() = default;

Expected<bool> SheetReader::next(Row& row) { return state_->next(row); }

Expected<SheetReader> Workbook::sheet(std::size_t index) const {
  if (index >= book_->parts.size())
    return tl::unexpected(Error{fmt::format("the workbook has no sheet {}", index + 1)});
  const std::string& part = book_->parts[index];
  // Workbook::load leaves the part empty when the sheet's relationship isn't found; the failure
  // shows up here, for this sheet alone.
  if (part.empty() || !book_->archive.has(part))
    return tl::unexpected(
        Error{fmt::format("the sheet `{}` has no worksheet part", book_->names[index])});
  auto stream = book_->archive.stream(part);
  if (!stream) return tl::unexpected(stream.error());
  return SheetReader(std::make_unique<detail::SheetState>(book_, std::move(*stream)));
}

}  // namespace xlsx
