#pragma once
// What a binding is about to write is named here: each result set after its
// query entry (`tab_name`, anchor, header), checked as a worksheet name when
// the output is XLSX; and the output file's name, after `--output-path` and
// `--output-name` have rewritten the destination paths.
//
//   if (auto bad = name_result_sets(binding.queries, output.format, produced); !bad) return bad.error().message;
//   std::string file = file_names(options, report.name, output, destinations);
//
// Pure functions over the binding's data: no file system, any thread.

#include <string>
#include <string_view>
#include <vector>

#include "qel-core/project/model.h"
#include "qel-core/run/delivery.h"
#include "qel-core/run/options.h"
#include "qel-core/run/session.h"
#include "result/result.h"

namespace qel_core::run {

/// Full Unicode lower-casing, as sheet names are compared: one code point
/// may become two (U+0130), a final capital sigma becomes ς. Malformed
/// UTF-8 bytes pass through unchanged.
std::string unicode_lower(std::string_view text);

/// Gives every result set its entry's name, anchor and header; for the
/// format "xlsx" the first name Excel would refuse fails, with the reason.
[[nodiscard]] result::Result<void> name_result_sets(const std::vector<project::QueryEntry>& queries,
                                                    std::string_view format, std::vector<Produced>& produced);

/// Rewrites the destination paths by `--output-path` and `--output-name`
/// and returns the output file's name in the run directory: `--output-name`,
/// else the first destination path's last component, else
/// "{report}.{extension}".
std::string file_names(const RunOptions& options, const std::string& report, const project::Output& output,
                       std::vector<RenderedDest>& destinations);

}  // namespace qel_core::run
