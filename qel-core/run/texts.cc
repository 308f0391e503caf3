#include "qel-core/run/texts.h"

#include "qel-core/slash.h"

namespace qel_core::run {

std::string thousands(std::uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string rel(const std::filesystem::path& base, const std::filesystem::path& path) {
  auto b = base.begin();
  auto p = path.begin();
  for (; b != base.end() && p != path.end() && *b == *p; ++b, ++p) {}
  // An empty last component stands for a trailing slash of the base.
  if (b != base.end() && !(std::next(b) == base.end() && b->empty())) return slash(path);
  std::filesystem::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  return slash(rest);
}

std::pair<std::string, std::string> split_ext(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

}  // namespace qel_core::run
