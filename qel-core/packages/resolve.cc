/*
 * Turns declarations into packages by finding each one's directory, reading the name from its
 * manifest and listing its SQL macro files. A local source is a path taken from the root; a git
 * source goes through the lock, whose entry with the same URL supplies the name of the install
 * directory. resolve() takes the declarations one at a time: a failed step pushes one diagnostic
 * and moves on to the next, and a name held by an earlier package is refused. The name rules
 * themselves sit in manifest_name().
 */
#include "qel-core/packages/resolve.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "qel-core/lock.h"
#include "qel-core/render/renderer.h"
#include "qel-core/slash.h"
#include "qel-core/yaml.h"

namespace qel_core::packages {

namespace {

/// The manifest's `name`, or the reader's message.
result::Result<std::string> read_manifest(std::string text, const std::filesystem::path& path) {
  diag::Diagnostics scratch;
  const auto file = yaml::YamlFile::parse(std::move(text), path, scratch);
  if (!file) {
    // front() needs parse() to have left a diagnostic when it fails. The first one alone becomes
    // the message, with its line number if it has one.
    const auto& first = scratch.items.front();
    if (first.line) return result::fail("{} at line {}", first.message, *first.line);
    return result::fail("{}", first.message);
  }
  // The YAML reader refuses a key given twice already.
  if (!file->value.untag().is_map())
    return result::fail("invalid type: {}, expected struct Manifest", yaml::found(file->value));
  const yaml::Value* name = file->value.untag().get("name");
  if (!name) return result::fail("missing field `name`");
  if (const std::string* s = name->untag().as_string()) return *s;
  return result::fail("invalid type: {}, expected a string", yaml::found(*name));
}

// ASCII only, byte by byte: `util_2` passes, `2fast` fails on its first character and `my-pkg` on
// the hyphen. resolve() also puts lock keys through this, where barring `/` and `.` keeps a key to
// a single path component.
bool valid_name(std::string_view name) {
  const auto word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  return !name.empty() && !(name[0] >= '0' && name[0] <= '9') && std::all_of(name.begin(), name.end(), word);
}

std::vector<std::filesystem::path> macro_files(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::vector<fs::path> out;
  std::error_code ec;
  // Without a macros/ directory `ec` is set here and the loop never starts, which gives an empty
  // list.
  fs::recursive_directory_iterator it(dir / "macros", fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // A separate error code, so that a failed type check doesn't end the walk.
    std::error_code type_ec;
    if (it->is_directory(type_ec)) continue;
    if (it->path().extension() == ".sql") out.push_back(it->path());
  }
  // Directory order is unspecified; the sort makes the result repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

result::Result<std::string> manifest_name(const std::filesystem::path& dir) {
  const auto path = dir / kManifest;
  std::error_code ec;
  std::ostringstream text;
  bool read = std::filesystem::is_regular_file(path, ec);
  if (read) {
    std::ifstream in(path, std::ios::binary);
    // Streaming an empty file sets failbit, so the peek lets it count as read; the manifest parser
    // then judges it, and it isn't reported as missing.
    read = in && (in.peek() == std::char_traits<char>::eof() || (text << in.rdbuf())) && !in.bad();
  }
  if (!read || !diag::valid_utf8(text.str()))
    return result::fail("{} has no {}", shown(dir), kManifest);
  auto name = read_manifest(text.str(), path);
  if (!name) return result::fail("{}: {}", shown(path), name.error().message);
  if (!valid_name(*name))
    return result::fail("{}: package name `{}` must be letters, digits and `_`", shown(path), *name);
  // Templates import the package under its name: a word the template
  // language keeps for itself would break every query of the project.
  if (!render::usable_package_name(*name))
    return result::fail("{}: package name `{}` can't be used in templates, which keep `true`, `false`, `none`, "
                        "`loop` and `self` for themselves",
                        shown(path), *name);
  return name;
}

std::filesystem::path installed_dir(const std::filesystem::path& root, std::string_view name) {
  return root / "qel_deps" / "packages" / std::string(name);
}

std::vector<Package> resolve(const std::filesystem::path& root, const std::vector<Declared>& declarations,
                             diag::Diagnostics& diags) {
  // If no lock can be loaded, an empty one stands in and each git declaration ends as
  // package-missing.
  const auto lock = lock::Lock::load(root).value_or(lock::Lock{});
  std::vector<Package> out;
  for (const auto& declaration : declarations) {
    const std::filesystem::path file = declaration.file;
    std::filesystem::path dir;
    std::error_code ec;
    if (const auto* local = std::get_if<LocalSource>(&declaration.source)) {
      // An absolute path replaces the root here, by the rules of path's `/`.
      dir = root / local->path;
      if (!std::filesystem::is_directory(dir, ec)) {
        diags.error("package-missing", file, std::nullopt,
                    fmt::format("local package `{}` doesn't exist", local->path));
        continue;
      }
    } else {
      const auto& git = std::get<GitSource>(declaration.source);
      // Only the URL is matched: a lock entry at v0 still serves a declaration that asks for v2.
      const auto pin = std::find_if(lock.packages.begin(), lock.packages.end(),
                                    [&](const auto& entry) { return entry.second.git == git.url; });
      // A key that is no package name (an edited lock's "../x") names no
      // install: it must not lead the load out of qel_deps/packages.
      const bool pinned = pin != lock.packages.end() && valid_name(pin->first);
      if (pinned) dir = installed_dir(root, pin->first);
      if (!pinned || !std::filesystem::is_directory(dir, ec)) {
        diags.error("package-missing", file, std::nullopt,
                    fmt::format("the package from {} isn't installed; run `qel deps`", git.url));
        continue;
      }
    }
    // The manifest decides the name: an install under `kept` whose manifest says `util` is package
    // `util`.
    auto name = manifest_name(dir);
    if (!name) {
      diags.error("invalid-package", file, std::nullopt, name.error().message);
      continue;
    }
    const auto same = std::find_if(out.begin(), out.end(), [&](const Package& p) { return p.name == *name; });
    if (same != out.end()) {
      diags.error("duplicate-package", file, std::nullopt,
                  fmt::format("two packages are named `{}` ({} and {})", *name, shown(same->dir), shown(dir)));
      continue;
    }
    out.push_back(Package{std::move(*name), dir, macro_files(dir)});
  }
  return out;
}

}  // namespace qel_core::packages
