#pragma once
// Report selectors: the short text a user writes to pick reports, on the
// command line of a run or as a schedule's `select`. A term names a report,
// a tag ("tag:" or bare), a dotted folder path or a folder's last segment.
//
//   auto picked = qel_core::selector::resolve(project, "finance, tag:daily");
//   if (!picked) fail(picked.error().text());
//   for (const Report* r : *picked) ...   // in the project's report order

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "qel-core/project/model.h"

namespace qel_core::selector {

struct SelectorError {
  /// A term that matched no report name, tag or folder.
  struct NoMatch {
    std::string term;
  };
  /// A folder name that names several folders, in the project's folder order.
  struct Ambiguous {
    std::string term;
    std::vector<std::vector<std::string>> folders;
  };
  std::variant<NoMatch, Ambiguous> error;

  /// The text shown to the user.
  std::string text() const;
};

/// The reports the selector picks, each once, in the project's order. An
/// empty selector picks nothing. The first term that fails ends the call.
tl::expected<std::vector<const project::Report*>, SelectorError> resolve(
    const project::Project& project, std::string_view selector);

}  // namespace qel_core::selector
