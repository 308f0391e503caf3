#pragma once
// A binding's result sets become its output files through one format plugin
// process: one file holding every result set, or, for the flat formats with
// two or more result sets, one `stem_name.ext` file each. Each result set is
// streamed from its spool file a batch at a time.
//
//   Formatting job{project, report, output, produced, run_dir, file_name, make_values};
//   if (auto failed = format(job, ui, outputs)) return failed;   // "Wrote" steps, outputs filled
//
// Single-threaded, on the run's thread; only the plugin host's reader
// threads call the Ui's plugin-log sink.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qel-core/project/model.h"
#include "qel-core/run/delivery.h"
#include "qel-core/run/session.h"
#include "qel-core/run/ui.h"
#include "result/result.h"

namespace qel_core::run {

/// Makes the renderer of template values: the binding's environment without
/// query call-backs. Called only when the output has a template.
using MakeValueRenderer = std::function<result::Result<std::unique_ptr<Templates>>()>;

struct Formatting {
  const project::Project& project;
  const project::Report& report;
  const project::Output& output;
  const std::vector<Produced>& produced;  // named
  std::filesystem::path run_dir;
  std::string file_name;  // from `file_names`
  MakeValueRenderer make_values;
};

/// One `write` request: the file name and the positions of its result sets.
struct FileGroup {
  std::string file;
  std::vector<std::size_t> sets;
};

/// The file groups of a binding's output, or why a file name can't be used:
/// a name that isn't one plain file name, or two files whose names differ
/// only by case (they would overwrite each other).
[[nodiscard]] result::Result<std::vector<FileGroup>> file_groups(const project::Output& output,
                                                                 const std::vector<Produced>& produced,
                                                                 const std::string& file_name);

/// Writes the output files and appends them to `outputs`; the binding's
/// error on failure.
[[nodiscard]] std::optional<std::string> format(const Formatting& job, Ui& ui, Outputs& outputs);

/// "1023 B", "1.0 KB", "1.5 MB".
std::string size_text(std::uintmax_t bytes);

}  // namespace qel_core::run
