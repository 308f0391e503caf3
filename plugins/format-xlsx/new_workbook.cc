#include "plugins/format-xlsx/new_workbook.h"

#include <filesystem>
#include <utility>

#include <fmt/format.h>
#include <xlsxwriter.h>

#include "xml/escape.h"

namespace qel_format_xlsx {

result::Result<NewWorkbook> NewWorkbook::create(const std::string& path) {
  NewWorkbook book;
  auto dir = std::filesystem::path(path).parent_path();
  book.tmpdir_ = std::make_unique<std::string>(dir.empty() ? "." : dir.string());
  lxw_workbook_options options{};
  options.constant_memory = LXW_TRUE;
  options.tmpdir = book.tmpdir_->data();
  // A wide sheet's XML can pass 4 GiB.
  options.use_zip64 = LXW_TRUE;
  book.book_ = workbook_new_opt(path.c_str(), &options);
  if (!book.book_) return result::fail("can't create a workbook for {}", path);
  book.bold_ = workbook_add_format(book.book_);
  format_set_bold(book.bold_);
  const std::pair<NumberFormat, const char*> formats[] = {
      {NumberFormat::Date, "yyyy-mm-dd"},
      {NumberFormat::DateTime, "yyyy-mm-dd hh:mm:ss"},
      {NumberFormat::Time, "hh:mm:ss"},
  };
  for (const auto& [kind, text] : formats) {
    auto* format = workbook_add_format(book.book_);
    format_set_num_format(format, text);
    book.formats_[static_cast<int>(kind)] = format;
  }
  return book;
}

NewWorkbook::NewWorkbook(NewWorkbook&& other) noexcept
    : tmpdir_(std::move(other.tmpdir_)),
      book_(std::exchange(other.book_, nullptr)),
      sheet_(other.sheet_),
      bold_(other.bold_),
      names_(std::move(other.names_)),
      given_(std::move(other.given_)),
      save_error_(std::move(other.save_error_)),
      stand_ins_(other.stand_ins_) {
  std::copy(std::begin(other.formats_), std::end(other.formats_), formats_);
}

NewWorkbook::~NewWorkbook() {
  // Freeing, never closing: closing is what writes the file.
  if (book_) lxw_workbook_free(book_);
}

result::Result<void> NewWorkbook::add_sheet(std::string_view name) {
  if (auto refused = sheet_names::check(name)) return result::fail(std::move(*refused));
  std::string given(name);
  if (!names_.insert(name) && !save_error_) save_error_ = sheet_names::NameSet::duplicate_text(name);
  if (save_error_) {
    // The workbook won't be saved, but its rows are still written, so that
    // any other fault of the request shows where it would have. The sheet
    // goes under a stand-in name libxlsxwriter takes.
    do given = fmt::format("stand-in {}", ++stand_ins_);
    while (given_.contains(given));
  }
  given_.insert(given);
  sheet_ = workbook_add_worksheet(book_, given.c_str());
  if (!sheet_) return result::fail("libxlsxwriter refused the sheet name '{}'", given);
  return {};
}

namespace {

bool in_grid(uint32_t row, uint32_t column) { return row < LXW_ROW_MAX && column < LXW_COL_MAX; }

tl::unexpected<result::Error> beyond_grid() {
  return result::fail("Row or column exceeds Excel's allowed limits (1,048,576 x 16,384).");
}

}  // namespace

result::Result<void> NewWorkbook::checked(int error) const {
  if (error == LXW_NO_ERROR) return {};
  if (error == LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE) return beyond_grid();
  return result::fail(lxw_strerror(static_cast<lxw_error>(error)));
}

result::Result<void> NewWorkbook::write_text(uint32_t row, uint32_t column, const std::string& text, bool bold) {
  if (!in_grid(row, column)) return beyond_grid();
  const std::string* written = &text;
  if (xml::needs_ooxml_escape(text)) {
    escaped_ = xml::ooxml_text(text);
    written = &escaped_;
  }
  return checked(worksheet_write_string(sheet_, row, static_cast<lxw_col_t>(column), written->c_str(),
                                        bold ? bold_ : nullptr));
}

result::Result<void> NewWorkbook::write_number(uint32_t row, uint32_t column, double value, NumberFormat format) {
  if (!in_grid(row, column)) return beyond_grid();
  return checked(worksheet_write_number(sheet_, row, static_cast<lxw_col_t>(column), value,
                                        formats_[static_cast<int>(format)]));
}

result::Result<void> NewWorkbook::write_bool(uint32_t row, uint32_t column, bool value) {
  if (!in_grid(row, column)) return beyond_grid();
  return checked(worksheet_write_boolean(sheet_, row, static_cast<lxw_col_t>(column), value, nullptr));
}

result::Result<void> NewWorkbook::save() {
  if (save_error_) return result::fail(*save_error_);
  // workbook_close frees the workbook whatever happens.
  const lxw_error error = workbook_close(std::exchange(book_, nullptr));
  if (error != LXW_NO_ERROR) return result::fail(lxw_strerror(error));
  return {};
}

}  // namespace qel_format_xlsx
