/*
 * Joins a relationship target to its source's folder and removes the dot segments: from
 * xl/worksheets/sheet1.xml, ../drawings/d.xml gives xl/drawings/d.xml.
 */
#include "xlsx/internal/xml_names.h"

#include <vector>

namespace xlsx::detail {

std::string resolve(std::string_view source, std::string_view target) {
  std::string joined;
  if (target.starts_with('/')) {
    joined = std::string(target.substr(1));
  } else {
    auto slash = source.rfind('/');
    joined = std::string(slash == std::string_view::npos ? "" : source.substr(0, slash + 1));
    joined += target;
  }
  // These views point into `joined`, which must stay unchanged until `out` is built.
  std::vector<std::string_view> parts;
  std::string_view rest = joined;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." above the root is dropped, so the result never starts with one.
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (auto seg : parts) {
    if (!out.empty()) out += '/';
    out += seg;
  }
  return out;
}

}  // namespace xlsx::detail
