#pragma once
// The format plugin object behind `qel-format-parquet`: no options; `write`
// turns the one result set of a request into one Parquet file, batch by
// batch, with the result set's Arrow schema as the file's schema.
//
//   int main() { qel_format_parquet::serve(); }

#include <string>
#include <vector>

#include "qel-protocol/plugin/interfaces.h"

namespace qel_format_parquet {

inline constexpr char kVersion[] = "0.0.1-alpha-6";

/// Single-threaded, like the serve loop that calls it.
class Parquet : public qel_protocol::plugin::Format {
 public:
  /// Writes the request's single result set at `request.path` and returns
  /// that path. A failure once the file exists leaves it without a footer,
  /// and the error says so.
  [[nodiscard]] result::Result<std::vector<std::string>> write(const qel_protocol::plugin::WriteRequest& request,
                                                               qel_protocol::plugin::ResultSets& sets) override;
};

/// Serves the plugin as "parquet"; never returns.
[[noreturn]] void serve();

}  // namespace qel_format_parquet
