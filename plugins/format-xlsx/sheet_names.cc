/*
 * Checks sheet names against Excel's rules, shortens them for continuation sheets and finds names
 * that differ only in case. Names are UTF-8 but lengths are in UTF-16 units, so bytes can't be
 * compared with the limit directly. The set stores folded names, and adding, looking up and the
 * duplicate message share one folding function.
 */
#include "plugins/format-xlsx/sheet_names.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include "plugins/format-xlsx/cells.h"

namespace qel_format_xlsx::sheet_names {

std::optional<std::string> check(std::string_view name) {
  if (name.empty()) return fmt::format("Worksheet name '{}' cannot be blank.", name);
  if (cells::char_count(name) > kMaxChars) {
    return fmt::format("Worksheet name '{}' exceeds Excel's limit of 31 characters.", name);
  }
  if (name.find_first_of("[]:*?/\\") != std::string_view::npos) {
    return fmt::format("Worksheet name '{}' cannot contain invalid characters: '[ ] : * ? / \\'.", name);
  }
  if (name.front() == '\'' || name.back() == '\'') {
    return fmt::format("Worksheet name '{}' cannot start or end with an apostrophe.", name);
  }
  return std::nullopt;
}

std::string continuation_name(std::string_view name, uint64_t n) {
  const std::string suffix = fmt::format(" ({})", n);
  // For `n` = 2 the suffix takes 4 characters and 27 of the name are kept.
  const std::size_t keep = kMaxChars - suffix.size();
  std::size_t chars = 0;
  std::size_t end = 0;
  // Cut before the first byte of the character that doesn't fit, counting
  // as Excel does (`cells::char_count`).
  for (; end < name.size(); ++end) {
    const auto byte = static_cast<uint8_t>(name[end]);
    if ((byte & 0xC0) == 0x80) continue;
    // Lead bytes from 0xF0 start four-byte characters, which are surrogate pairs in UTF-16. With
    // 26 of 27 units used, an emoji is dropped whole.
    const std::size_t units = byte >= 0xF0 ? 2 : 1;
    if (chars + units > keep) break;
    chars += units;
  }
  return std::string(name.substr(0, end)) + suffix;
}

std::string fold_case(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(name.data());
  utf8proc_ssize_t at = 0;
  const auto size = static_cast<utf8proc_ssize_t>(name.size());
  while (at < size) {
    utf8proc_int32_t code;
    const auto used = utf8proc_iterate(bytes + at, size - at, &code);
    // Both paths advance `at`, so malformed input can't stall the loop.
    if (used <= 0) {  // not UTF-8: keep the byte
      out.push_back(name[at++]);
      continue;
    }
    utf8proc_uint8_t encoded[4];
    const auto length = utf8proc_encode_char(utf8proc_tolower(code), encoded);
    out.append(reinterpret_cast<const char*>(encoded), length);
    at += used;
  }
  return out;
}

bool NameSet::insert(std::string_view name) { return folded_.insert(fold_case(name)).second; }

bool NameSet::contains(std::string_view name) const { return folded_.contains(fold_case(name)); }

std::string NameSet::duplicate_text(std::string_view name) {
  return fmt::format("Worksheet name '{}' has already been used in this workbook.", fold_case(name));
}

}  // namespace qel_format_xlsx::sheet_names
