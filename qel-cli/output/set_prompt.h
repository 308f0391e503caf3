#pragma once
// The question a run asks when a report has several Sets and nothing chose
// one. Questions go to standard error, answers come from standard input; the
// exchange is neither masked nor logged.
//
//   auto chosen = ask_set(prompt_input(), write_stderr, "sales", {"monthly", "weekly"});
//   // "weekly", nullopt for all Sets, or an error ("no Set chosen")

#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel-core/run/ui.h"

namespace qel_cli::output {

/// Asks until the answer is a Set's number, its exact name, "a" or "all".
qel_core::run::SetChoice ask_set(std::istream& in,
                                 const std::function<void(std::string_view)>& write_err,
                                 std::string_view report, const std::vector<std::string>& names);

}  // namespace qel_cli::output
