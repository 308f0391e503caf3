/*
 * Renders paths as text, with shown first swapping a leading project directory for the spelling
 * stored by set_shown_root.
 */
#include "qel-core/slash.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "utf8/utf8.h"

namespace qel_core {

namespace {

// Written once by start-up, before other threads exist; read-only after.
std::optional<std::pair<std::filesystem::path, std::filesystem::path>>& shown_root() {
  static std::optional<std::pair<std::filesystem::path, std::filesystem::path>> root;
  return root;
}

}  // namespace

std::string slash(const std::filesystem::path& path) {
  std::string out = utf8::lossy(path.native());
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

void set_shown_root(const std::filesystem::path& absolute, const std::filesystem::path& written) {
  shown_root() = std::pair(absolute, written);
}

std::string shown(const std::filesystem::path& path) {
  const auto& root = shown_root();
  // An empty root would be a prefix of every path, so it counts as unset.
  if (!root || root->first.empty()) return slash(path);
  auto r = root->first.begin();
  auto p = path.begin();
  for (; r != root->first.end() && p != path.end() && *r == *p; ++r, ++p) {}
  // Stopping before the root's end means the path lies elsewhere. Whole components are compared,
  // so "/srv/reports2" isn't below "/srv/reports".
  if (r != root->first.end()) return slash(path);
  auto out = root->second;
  for (; p != path.end(); ++p) out /= *p;
  return slash(out);
}

}  // namespace qel_core
