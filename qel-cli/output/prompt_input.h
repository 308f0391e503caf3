#pragma once
// Standard input for the prompts of `qel init` and `qel run`: a stream that
// ends as soon as SIGINT or SIGTERM comes, where a plain read would wait
// for the next line whatever happened. A prompt that finds its input ended
// asks `interruption` before taking it for the end of input.
//
//   std::string line;
//   if (!std::getline(prompt_input(), line)) {
//     if (auto why = interruption()) return result::fail("{}", *why);
//     ...
//   }

#include <istream>
#include <optional>
#include <string>

namespace qel_cli::output {

/// The process's standard input, read through a buffer of its own (never
/// mix it with std::cin). Single-threaded.
std::istream& prompt_input();

/// "interrupted by SIGINT" or "interrupted by SIGTERM" once one came.
std::optional<std::string> interruption();

}  // namespace qel_cli::output
