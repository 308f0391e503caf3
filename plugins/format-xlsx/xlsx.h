#pragma once
// The format plugin object behind `qel-format-xlsx`: its two options and
// `write`, which turns the result sets of a request into one workbook and
// reports the values Excel couldn't hold as their type suggests.
//
//   int main() { qel_format_xlsx::serve(); }

#include <string>
#include <vector>

#include "qel-protocol/plugin/interfaces.h"

namespace qel_format_xlsx {

/// Single-threaded, like the serve loop that calls it.
class Xlsx : public qel_protocol::plugin::Format {
 public:
  /// header, max_rows_per_sheet.
  std::vector<qel_protocol::options::OptionField> options() override;
  /// Writes the workbook at `request.path` and returns that path; the lossy
  /// conversions of this write become the warnings of the reply.
  [[nodiscard]] result::Result<std::vector<std::string>> write(const qel_protocol::plugin::WriteRequest& request,
                                                               qel_protocol::plugin::ResultSets& sets) override;
};

/// Serves the plugin; never returns.
[[noreturn]] void serve();

}  // namespace qel_format_xlsx
