#pragma once
// Bringing the git packages a project declares in line with what is
// installed under qel_deps/packages and pinned in qel.lock: a package that
// is missing, damaged or declared at a new revision is cloned, checked out
// and copied in, and its commit pinned; everything else is left alone.
// Local packages are used in place and need nothing here.
//
//   auto synced = packages::sync(root, [&](const std::string& m) { printer.line(Tone::Blue, "Installed", m); });
//   if (!synced) for (const auto& e : synced.error()) printer.error(e);
//
// Runs git one call at a time; single-threaded.

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "result/result.h"

namespace qel_core::packages {

/// Receives "package `{}` from {} at {} ({})" once per installed package.
using Report = std::function<void(const std::string& message)>;

/// Success, or every error text in the order they arose. Declarations with
/// errors make it do nothing and succeed: the load that follows reports them.
[[nodiscard]] tl::expected<void, std::vector<std::string>> sync(const std::filesystem::path& root,
                                                                 const Report& report);

struct Installed {
  std::string name;
  std::string commit;
};

/// Clones `url` into a private temporary directory, checks out `revision`,
/// and copies the tree (without .git) to the installed directory of the
/// manifest's name, with `.qel_commit` holding the commit. `taken` says
/// whether another declared package already owns a name; such a name fails
/// the install before anything in the project changes.
[[nodiscard]] result::Result<Installed> install_git(const std::filesystem::path& root, const std::string& url,
                                                    const std::string& revision,
                                                    const std::function<bool(const std::string& name)>& taken);

/// The base name of a git URL for the temporary clone's name: the last piece
/// after `/`, `\` or `:`, without trailing separators or ".git", keeping only
/// ASCII letters, digits, `_` and `-`. May be empty.
std::string url_base_name(std::string_view url);

}  // namespace qel_core::packages
