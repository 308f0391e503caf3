#pragma once
// Turning package declarations into packages: the directory each one lives
// in (a local path, or its install under qel_deps/packages pinned in
// qel.lock), the name its manifest `qel_package.yml` gives it, and its macro
// files under `macros/`.
//
//   auto resolved = packages::resolve(root, packages::declared(root, diags), diags);
//   for (const auto& p : resolved) renderer_setup.packages.push_back({p.name, p.macros});
//
// Reads the file system afresh on every call: thread-compatible.

#include <filesystem>
#include <string>
#include <vector>

#include "qel-core/diag.h"
#include "qel-core/packages/declared.h"
#include "result/result.h"

namespace qel_core::packages {

inline constexpr std::string_view kManifest = "qel_package.yml";

struct Package {
  std::string name;                           // from its manifest
  std::filesystem::path dir;
  std::vector<std::filesystem::path> macros;  // full paths of macros/**/*.sql, in path order
  friend bool operator==(const Package&, const Package&) = default;
};

/// One package per resolved declaration, in declaration order, at most one
/// per name. Pushes "package-missing", "invalid-package" and
/// "duplicate-package"; never fails.
std::vector<Package> resolve(const std::filesystem::path& root, const std::vector<Declared>& declarations,
                             diag::Diagnostics& diags);

/// The name in `<dir>/qel_package.yml`: letters, digits and `_`, not starting
/// with a digit, and bindable by templates (not `true`, `none`, `loop` ...).
[[nodiscard]] result::Result<std::string> manifest_name(const std::filesystem::path& dir);

/// `<root>/qel_deps/packages/<name>`; nothing is checked on disk.
std::filesystem::path installed_dir(const std::filesystem::path& root, std::string_view name);

}  // namespace qel_core::packages
