/*
 * Answers small questions about names, text and YAML entries without keeping any state between
 * calls. The white space check decodes UTF-8 one code point at a time through an index that the
 * decoder itself moves forward. The YAML helpers compare keys through yaml::key_text and pass over
 * entries for which it gives no text; lookup returns a pointer into the caller's mapping, while
 * pick and string_list return copies.
 */
#include "qel-core/project/names.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

namespace qel_core::project {

bool is_safe_name(std::string_view name) {
  // The explicit length of 3 keeps the NUL in the search set; built from the literal alone, the
  // view would end before it.
  return !name.empty() && name.front() != '.' &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

char32_t next_code_point(std::string_view text, std::size_t& at) {
  // `at` must be below text.size(), since the byte is read before any length check.
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t len = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  // A sequence cut off by the end of the text also takes this path, so the loop below does not
  // read past the end, and `at` moves on by at least one.
  if (len == 1 || at + len > text.size()) {
    ++at;
    return lead;
  }
  // The mask strips the length bits of the lead byte. For the bytes C2 A0, len is 2, the mask is
  // 0x1F and c starts as 2; then 2 << 6 | 0x20 gives 0xA0, the no-break space.
  char32_t c = lead & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (text[at + k] & 0x3F);
  at += len;
  return c;
}

bool has_white_space(std::string_view text) {
  for (std::size_t at = 0; at < text.size();)
    if (is_white_space(next_code_point(text, at))) return true;
  return false;
}

std::optional<std::vector<std::string>> string_list(const yaml::Value& v) {
  const yaml::Sequence* seq = v.untag().as_seq();
  if (!seq) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(seq->size());
  for (const auto& item : *seq) {
    const std::string* s = item.untag().as_string();
    // One item that is not a string rejects the whole list, so callers do not get a partial
    // result.
    if (!s) return std::nullopt;
    out.push_back(*s);
  }
  return out;
}

void dedup(std::vector<std::string>& texts) {
  std::unordered_set<std::string> seen;
  // insert reports false for a text already in the set, so the first occurrence stays and the
  // order of the rest is kept.
  std::erase_if(texts, [&](const std::string& t) { return !seen.insert(t).second; });
}

std::optional<std::string> entry_name(const yaml::Value& item) {
  if (const std::string* s = item.as_string()) return *s;
  if (const yaml::Value* q = item.get("query"))
    if (const std::string* s = q->untag().as_string()) return *s;
  return std::nullopt;
}

std::string bad_tab_name(std::string_view query, const yaml::Value& value) {
  if (value.is_seq())
    return fmt::format(
        "`tab_name` of `{}` is a list, but one .sql file makes one tab; put each tab's query in "
        "its own .sql file and list each in `queries:`",
        query);
  return fmt::format("`tab_name` of `{}` must be a string", query);
}

std::optional<std::uint64_t> line_holding(const std::string& text, std::string_view name) {
  std::uint64_t line = 1;
  // `<=` lets an empty text, or the empty line after a final newline, be examined once. Setting
  // `at` to end + 1 after the last line then ends the loop.
  for (std::size_t at = 0; at <= text.size(); ++line) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (std::string_view(text).substr(at, end - at).find(name) != std::string_view::npos)
      return line;
    at = end + 1;
  }
  return std::nullopt;
}

const yaml::Value* lookup(const yaml::Mapping& map, std::string_view key) {
  for (const auto& e : map)
    if (const std::string* k = yaml::key_text(e); k && *k == key) return &e.value;
  return nullptr;
}

yaml::Mapping pick(const yaml::Mapping& map, std::initializer_list<std::string_view> names) {
  yaml::Mapping out;
  for (const auto& e : map)
    if (const std::string* k = yaml::key_text(e);
        k && std::find(names.begin(), names.end(), *k) != names.end())
      out.push_back(e);
  return out;
}

}  // namespace qel_core::project
