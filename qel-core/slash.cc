#include "qel-core/slash.h"

#include <algorithm>

#include "utf8/utf8.h"

namespace qel_core {

std::string slash(const std::filesystem::path& path) {
  std::string out = utf8::lossy(path.native());
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

}  // namespace qel_core
