#pragma once
// The settings of one `write`, resolved from the request's options object,
// and the quoting of one field under them.
//
//   auto options = Options::resolve(request.options);
//   std::string line;
//   if (auto done = options.field("a,b", /*text_column=*/true, row, "name", line); !done) ...

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "encoding/encoding.h"
#include "result/result.h"

namespace qel_format_csv {

enum class Quoting { Minimal, All, Strings, None };

struct Options {
  std::string delimiter = ",";
  std::string quote = "\"";
  std::string line_ending = "\r\n";
  std::string null;
  encoding::Encoding encoding = encoding::Encoding::Utf8;
  bool header = true;
  bool byte_order_mark = false;
  Quoting quoting = Quoting::Minimal;

  /// Every key that is absent or of another JSON type keeps its default; an
  /// encoding label that names nothing writable means UTF-8 (validation has
  /// refused such labels before).
  static Options resolve(const nlohmann::ordered_json& options);

  /// Appends the field text of `value` to `out`. `row` is the data row
  /// number (0 for the header line), `column` the column name; both only
  /// name the place when `quoting: none` meets a value it can't write.
  [[nodiscard]] result::Result<void> field(std::string_view value, bool text_column, uint64_t row,
                                           std::string_view column, std::string& out) const;

  /// What makes the delimiter and quote unreadable together, one text
  /// each: a delimiter equal to the quote, or either a line break (a reader
  /// couldn't tell where a field or a line ends). Empty when they are sound.
  std::vector<std::string> conflicts() const;

  /// Whether `value` holds the delimiter, the quote, a line feed or a carriage return.
  bool needs_quoting(std::string_view value) const;
};

}  // namespace qel_format_csv
