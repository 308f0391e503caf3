#pragma once
// The macro packages a project declares under `packages:` in
// dependencies.yml and packages.yml at its root. Each element is a git
// repository at a revision or a local directory used in place; every
// malformed element is a diagnostic and is left out.
//
//   auto declarations = packages::declared(root, diags);
//   auto resolved = packages::resolve(root, declarations, diags);
//
// Pure reads of the two files: thread-compatible.

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "qel-core/diag.h"

namespace qel_core::packages {

struct GitSource {
  std::string url;       // as written
  std::string revision;  // a tag, branch or commit, as written
  friend bool operator==(const GitSource&, const GitSource&) = default;
};

struct LocalSource {
  std::string path;  // as written
  friend bool operator==(const LocalSource&, const LocalSource&) = default;
};

using Source = std::variant<GitSource, LocalSource>;

struct Declared {
  std::string file;  // "dependencies.yml" or "packages.yml"
  Source source;
  friend bool operator==(const Declared&, const Declared&) = default;
};

/// The accepted declarations: dependencies.yml first, then packages.yml,
/// each in list order. A file that is missing, unreadable or not YAML adds
/// nothing and no diagnostic; the loader reports it on its own walk.
std::vector<Declared> declared(const std::filesystem::path& root, diag::Diagnostics& diags);

}  // namespace qel_core::packages
