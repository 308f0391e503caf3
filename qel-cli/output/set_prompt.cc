/*
 * Writes a numbered menu once, then asks and reads lines until one of them names a choice. An
 * answer is trimmed and tried as "a" or "all", then as a number counted from one, then as an exact
 * name. End of input, a read error and an interruption end the loop with an error.
 */
#include "qel-cli/output/set_prompt.h"

#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "qel-cli/output/prompt_input.h"
#include "utf8/utf8.h"

namespace qel_cli::output {

namespace {

/// An unsigned decimal with an optional leading "+"; none when it isn't one
/// or doesn't fit.
std::optional<std::size_t> number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::size_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::size_t>(c - '0');
    // Tested before multiplying, because unsigned overflow would wrap and a huge answer could land
    // on a valid number.
    if (n > (std::numeric_limits<std::size_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace

qel_core::run::SetChoice ask_set(std::istream& in,
                                 const std::function<void(std::string_view)>& write_err,
                                 std::string_view report, const std::vector<std::string>& names) {
  std::string menu = fmt::format("Report `{}` has several Sets:\n", report);
  for (std::size_t i = 0; i < names.size(); ++i) menu += fmt::format("  {}) {}\n", i + 1, names[i]);
  menu += "  a) all\n";
  write_err(menu);
  std::string line;
  while (true) {
    write_err("Which one? ");
    // Clears an old error code, so that a bad stream is not blamed on an earlier call.
    errno = 0;
    if (!std::getline(in, line)) {
      if (auto why = interruption()) return result::fail("{}", *why);
      if (in.bad()) {
        return result::fail("{}", errno != 0 ? std::strerror(errno) : "can't read standard input");
      }
      return result::fail("no Set chosen");
    }
    const auto answer = utf8::trim_ascii_space(line);
    if (answer == "a" || answer == "all") return std::nullopt;
    // Numbers win over names: with Sets "2" and "x", the answer 2 picks "x".
    if (const auto n = number(answer); n && *n >= 1 && *n <= names.size()) return names[*n - 1];
    for (const auto& name : names) {
      if (answer == name) return name;
    }
  }
}

}  // namespace qel_cli::output
