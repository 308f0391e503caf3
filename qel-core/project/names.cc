#include "qel-core/project/names.h"

#include <algorithm>
#include <unordered_set>

namespace qel_core::project {

bool is_safe_name(std::string_view name) {
  return !name.empty() && name.front() != '.' &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::optional<std::vector<std::string>> string_list(const yaml::Value& v) {
  const yaml::Sequence* seq = v.untag().as_seq();
  if (!seq) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(seq->size());
  for (const auto& item : *seq) {
    const std::string* s = item.untag().as_string();
    if (!s) return std::nullopt;
    out.push_back(*s);
  }
  return out;
}

void dedup(std::vector<std::string>& texts) {
  std::unordered_set<std::string> seen;
  std::erase_if(texts, [&](const std::string& t) { return !seen.insert(t).second; });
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
