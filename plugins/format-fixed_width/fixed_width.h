#pragma once
// The format plugin object behind `qel-format-fixed_width`: its option
// list, the check of the record layout, and `write`, which turns the one
// result set of a request into one file of fixed-width records.
//
//   int main() { qel_format_fixed_width::serve(); }

#include <string>
#include <vector>

#include "plugins/format-fixed_width/writer.h"
#include "qel-protocol/plugin/interfaces.h"

namespace qel_format_fixed_width {

/// Single-threaded, like the serve loop that calls it.
class FixedWidth : public qel_protocol::plugin::Format {
 public:
  /// columns, header, line_ending, encoding, line_breaks, in that order.
  std::vector<qel_protocol::options::OptionField> options() override;
  /// Every problem of the `encoding` label and of every column map.
  std::vector<std::string> validate(const qel_protocol::Json& options) override;
  /// Checks everything it can before it creates `request.path`, then writes
  /// the request's single result set there and returns that path.
  [[nodiscard]] result::Result<std::vector<std::string>> write(const qel_protocol::plugin::WriteRequest& request,
                                                               qel_protocol::plugin::ResultSets& sets) override;
};

/// The file-wide options of a write: "unsupported `encoding` `{}`" or
/// "`line_breaks` must be `error` or `replace`, not `{}`" for values the
/// write can't use.
[[nodiscard]] result::Result<Settings> settings(const qel_protocol::Json& options);

/// Serves the plugin; never returns.
[[noreturn]] void serve();

}  // namespace qel_format_fixed_width
