#pragma once
// The format plugin object behind `qel-format-csv` and `qel-format-delimited`:
// its option list, its check of the encoding label, and `write`, which turns
// the one result set of a request into one delimited text file.
//
//   int main() { qel_format_csv::serve("csv"); }

#include <string>
#include <string_view>
#include <vector>

#include "qel-protocol/plugin/interfaces.h"

namespace qel_format_csv {

/// Single-threaded, like the serve loop that calls it.
class Delimited : public qel_protocol::plugin::Format {
 public:
  /// delimiter, quote, quoting, header, line_ending, encoding, null,
  /// byte_order_mark, in that order.
  std::vector<qel_protocol::options::OptionField> options() override;
  /// Refuses an `encoding` label that names nothing writable.
  std::vector<std::string> validate(const qel_protocol::Json& options) override;
  /// Writes the request's single result set at `request.path` and returns
  /// that path.
  [[nodiscard]] result::Result<std::vector<std::string>> write(const qel_protocol::plugin::WriteRequest& request,
                                                               qel_protocol::plugin::ResultSets& sets) override;
};

/// Serves the plugin under `name` ("csv" or "delimited"); never returns.
[[noreturn]] void serve(std::string_view name);

}  // namespace qel_format_csv
