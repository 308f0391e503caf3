/*
 * Refuses names that hold control characters and builds a message in which they are visible.
 * `check_remote_name` walks the bytes, `control_at` measures a control character at each position,
 * and `shown` writes it as an escape.
 */
#include "qel-protocol/plugin/remote_name.h"

#include <optional>
#include <string>

#include <fmt/core.h>

namespace qel_protocol::plugin {
namespace {

/// The length of the control character at `i` (1 for C0 and DEL, 2 for a
/// UTF-8 C1), or 0 when there is none.
std::size_t control_at(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x20 || c == 0x7f) return 1;
  // The bounds test keeps a name ending in a lone 0xc2 from being read past its end. From 0xa0 on,
  // the second byte belongs to a printable character.
  if (c == 0xc2 && i + 1 < text.size()) {
    const auto next = static_cast<unsigned char>(text[i + 1]);
    if (next >= 0x80 && next <= 0x9f) return 2;
  }
  return 0;
}

std::string shown(std::string_view control) {
  if (control.size() == 1) return fmt::format("\\x{:02x}", static_cast<unsigned char>(control[0]));
  // After the lead byte 0xc2 the second byte equals the code point: c2 85 is U+0085.
  return fmt::format("\\u{:04x}", static_cast<unsigned char>(control[1]));
}

}  // namespace

result::Result<void> check_remote_name(std::string_view name, std::string_view what) {
  std::string printable;
  std::optional<std::string> first;
  for (std::size_t i = 0; i < name.size();) {
    if (const std::size_t n = control_at(name, i)) {
      const std::string escaped = shown(name.substr(i, n));
      // The message repeats the whole name escaped but singles out only the first control
      // character.
      if (!first) first = escaped;
      printable += escaped;
      i += n;
    } else {
      printable += name[i++];
    }
  }
  if (!first) return {};
  return result::fail("the {} `{}` holds a control character ({})", what, printable, *first);
}

}  // namespace qel_protocol::plugin
