/*
 * Maps plugin kinds to their words and to the executable names built from them. Parsing a file
 * name peels off the prefix, then the kind word, then checks what is left as the plugin name.
 */
#include "qel-protocol/kind.h"

#include <fmt/core.h>

namespace qel_protocol {

std::optional<Kind> Kind::parse(std::string_view word) {
  if (word == "source" || word == "sources") return Kind::Source;
  if (word == "format" || word == "formats") return Kind::Format;
  if (word == "destination" || word == "destinations") return Kind::Destination;
  return std::nullopt;
}

std::string_view Kind::word() const {
  switch (value_) {
    case Source: return "source";
    case Format: return "format";
    case Destination: return "destination";
  }
  return "source";
}

std::string executable_name(Kind kind, std::string_view name) {
  // The executable suffix is empty on every platform we build for.
  return fmt::format("qel-{}-{}", kind.word(), name);
}

std::optional<std::pair<Kind, std::string>> parse_executable_name(std::string_view file_name) {
  constexpr std::string_view prefix = "qel-";
  if (!file_name.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = file_name.substr(prefix.size());
  // The first dash ends the kind word: `qel-format-a-b` leaves the name `a-b`, which the character
  // check then refuses.
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto kind = Kind::parse(rest.substr(0, dash));
  if (!kind) return std::nullopt;
  const std::string_view name = rest.substr(dash + 1);
  // The loop below would let an empty name through, so `qel-format-` is refused here.
  if (name.empty()) return std::nullopt;
  for (const char c : name) {
    // Plain ASCII ranges keep the result independent of the locale and refuse the bytes of
    // multi-byte characters.
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!allowed) return std::nullopt;
  }
  return std::pair{*kind, std::string(name)};
}

}  // namespace qel_protocol
