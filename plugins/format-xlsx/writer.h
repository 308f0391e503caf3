#pragma once
// A new workbook from the result sets of one `write`: a sheet per result
// set at its anchor, an optional bold header, and a set with more rows than
// a sheet takes continued on "Name (2)", "Name (3)", ... at the same anchor.
//
//   auto done = write_new_workbook(request.path, request.result_sets, Options::resolve(request.options),
//                                  [&] { return sets.next_set(); });

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "plugins/format-xlsx/new_workbook.h"
#include "plugins/format-xlsx/options.h"
#include "qel-protocol/plugin/result_sets.h"
#include "result/result.h"

namespace qel_format_xlsx {

/// The next result set of the request, none after the last, or the stream's error.
using NextSet = std::function<result::Result<std::optional<qel_protocol::plugin::ResultSet>>()>;

/// Writes every set `next` yields into a new workbook saved at `path`. A
/// failure leaves `path` as it was; a failed save is "can't save {}: {}".
[[nodiscard]] result::Result<void> write_new_workbook(const std::string& path, const Options& options,
                                                      const NextSet& next);

/// Lays out one result set, from its first sheet on.
[[nodiscard]] result::Result<void> write_result_set(NewWorkbook& book, const Options& options,
                                                    qel_protocol::plugin::ResultSet& set);

}  // namespace qel_format_xlsx
