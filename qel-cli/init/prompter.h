#pragma once
// The questions of `qel init`: each answer is one line of input, questions
// and lists go to standard error, which is flushed before every read.
//
//   Prompter prompter(output::prompt_input(), STDERR_FILENO, ::isatty(0) ? 0 : -1);
//   auto name = prompter.ask("Name for this connection profile", "warehouse");
//   auto picked = prompter.pick("Destinations", destinations, /*many=*/true);

#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel-core/manager/index.h"
#include "result/result.h"

namespace qel_cli::init {

using qel_core::manager::IndexPlugin;

class Prompter {
 public:
  /// Reads answers from `in` and writes questions to `err`. `terminal` is
  /// the input's terminal, -1 when the input is no terminal: secrets typed
  /// there are not echoed.
  Prompter(std::istream& in, int err, int terminal) : in_(in), err_(err), terminal_(terminal) {}

  /// One answer, trimmed: an empty line gives `fallback` (or the empty text);
  /// end of input gives `fallback`, or fails with "input ended before setup
  /// finished" without one.
  [[nodiscard]] result::Result<std::string> read(const std::optional<std::string>& fallback);
  /// Writes `prompt` and `read`s; with `secret`, the terminal's echo is off
  /// from before the prompt shows until the line is read.
  [[nodiscard]] result::Result<std::string> answer(std::string_view prompt,
                                                   const std::optional<std::string>& fallback,
                                                   bool secret);
  /// Writes "{label} [{fallback}]: " (or "{label}: " without a non-empty
  /// fallback), then `read`s.
  [[nodiscard]] result::Result<std::string> ask(std::string_view label,
                                                const std::optional<std::string>& fallback);
  /// Lists `items` once and reads numbers or exact names, comma-separated,
  /// until the answer is a valid pick (one item unless `many`, which also
  /// takes an empty answer for none). Picks keep the answer's order and
  /// repeats.
  [[nodiscard]] result::Result<std::vector<const IndexPlugin*>> pick(
      std::string_view label, const std::vector<const IndexPlugin*>& items, bool many);

  /// Whether input has ended: every later read gives its fallback.
  bool ended() const { return ended_; }
  /// Writes `text` to the question stream.
  void say(std::string_view text) const;

 private:
  std::istream& in_;
  int err_;
  int terminal_;
  bool ended_ = false;
};

}  // namespace qel_cli::init
