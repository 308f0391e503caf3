/*
 * Builds packages and lock entries in a scratch directory, then checks what manifest_name(),
 * resolve() and the project loader make of them. The tests widen step by step: manifest text
 * alone, names that templates refuse, macro listing, a mixed batch of local and git sources, and
 * last a whole project load. Git packages are staged by saving a lock and writing the install
 * directory by hand, so none has to be cloned.
 */
#include "qel-core/packages/resolve.h"

#include <gtest/gtest.h>

#include "qel-core/lock.h"
#include "qel-core/packages/tests/support.h"
#include "qel-core/project/loader.h"

namespace qel_core::packages {
namespace {

using testing::Scratch;
namespace fs = std::filesystem;

std::vector<std::string> texts(const diag::Diagnostics& diags) {
  std::vector<std::string> out;
  for (const auto* d : diags.sorted()) out.push_back(diag::to_text(*d));
  return out;
}

class PackageResolve : public Scratch {
 protected:
  void local_package(const std::string& rel, const std::string& manifest) {
    write(root_ / rel / "qel_package.yml", manifest);
  }
  // Goes round declared(), so no YAML list is needed; `packages.yml` is just the label the
  // diagnostics carry.
  std::vector<Package> resolve_local(const std::vector<std::string>& paths, diag::Diagnostics& diags) {
    std::vector<Declared> decls;
    for (const auto& p : paths) decls.push_back({"packages.yml", LocalSource{p}});
    return resolve(root_, decls, diags);
  }
};

// The `caf\xc3\xa9` bytes are valid UTF-8, so that name gets past the encoding check and fails on
// the letters rule. `util_2` passes because a digit is barred only in first place, and `name: 12`
// fails on its type before the name rules are reached.
TEST_F(PackageResolve, ManifestNames) {
  struct Case {
    std::string manifest;
    std::string want;  // the name, or the error after "<dir>/qel_package.yml: "
  };
  const Case cases[] = {
      {"name: util_2\nother: 1\n", "util_2"},
      {"name: _x\n", "_x"},
      {"name: 2fast\n", "package name `2fast` must be letters, digits and `_`"},
      {"name: my-pkg\n", "package name `my-pkg` must be letters, digits and `_`"},
      {"name: ''\n", "package name `` must be letters, digits and `_`"},
      {"name: 'caf\xc3\xa9'\n", "package name `caf\xc3\xa9` must be letters, digits and `_`"},
      {"version: 1\n", "missing field `name`"},
      {"name: a\nname: b\n", "invalid YAML: duplicate key `name` at line 2"},
      {"- name\n", "invalid type: sequence, expected struct Manifest"},
      {"name: 12\n", "invalid type: number `12`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest);
    local_package("p", c.manifest);
    const auto got = manifest_name(root_ / "p");
    // `want` serves both outcomes: a bad manifest that is accepted still fails the test, as its
    // name is compared with the error text.
    if (got) EXPECT_EQ(*got, c.want);
    else EXPECT_EQ(got.error().message, (root_ / "p" / "qel_package.yml").string() + ": " + c.want);
  }
}

// Templates bind the package's name in every query's import header: a name
// the template language keeps would break every render, so it is refused.
TEST_F(PackageResolve, NamesTemplatesCantBindAreRefused) {
  // Each of these passes the letters-and-digits rule, so the refusal has to come from the template
  // check after it. `True` and `None` show that the capitalised spellings count too.
  for (const std::string name : {"true", "false", "none", "True", "None", "loop", "self"}) {
    SCOPED_TRACE(name);
    // Unquoted, `true` would be a YAML boolean and fail as not being a string, without reaching
    // the check under test.
    local_package("p", "name: '" + name + "'\n");
    diag::Diagnostics diags;
    EXPECT_TRUE(resolve_local({"p"}, diags).empty());
    ASSERT_EQ(diags.items.size(), 1u);
    EXPECT_EQ(diags.items[0].code, "invalid-package");
    EXPECT_EQ(diags.items[0].message,
              fmt::format("{}: package name `{}` can't be used in templates, which keep `true`, `false`, "
                          "`none`, `loop` and `self` for themselves",
                          (root_ / "p" / "qel_package.yml").string(), name));
  }
}

// The walk enters subdirectories and matches the extension exactly, so c.SQL and readme.md are
// left out. sub/b.sql is written before sub/a.sql, yet sub/a.sql comes first in the result because
// the paths are sorted.
TEST_F(PackageResolve, LocalPackagesAndTheirMacros) {
  local_package("pkgs/util", "name: util\n");
  for (const char* f : {"macros/a.sql", "macros/sub/b.sql", "macros/c.SQL", "macros/readme.md", "macros/sub/a.sql"})
    write(root_ / "pkgs/util" / f, "");
  local_package("pkgs/bare", "name: bare\n");  // no macros/ at all
  diag::Diagnostics diags;
  const auto got = resolve_local({"pkgs/util", "pkgs/bare"}, diags);
  EXPECT_TRUE(diags.items.empty());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "util");
  EXPECT_EQ(got[0].dir, root_ / "pkgs/util");
  const auto m = root_ / "pkgs/util/macros";
  EXPECT_EQ(got[0].macros, (std::vector<fs::path>{m / "a.sql", m / "sub/a.sql", m / "sub/b.sql"}));
  EXPECT_TRUE(got[1].macros.empty());
}

// Eight declarations give two packages and six errors, since a failed declaration doesn't stop the
// ones after it. `two` comes last so that `one` already holds the name `util`.
TEST_F(PackageResolve, MissingInvalidAndDuplicatePackages) {
  local_package("one", "name: util\n");
  local_package("two", "name: util\n");
  fs::create_directories(root_ / "nomanifest");
  // Pinned but deleted, and pinned with the revision out of date (still resolves).
  lock::Lock lock;
  lock.packages["gone"] = {"https://h/gone.git", "v1", "abc"};
  lock.packages["kept"] = {"https://h/kept.git", "v0", "abc"};
  lock.packages["../../outside"] = {"https://h/sneaky.git", "v1", "abc"};
  // This path leads to outside/ under the root, a real directory with a valid manifest. Without
  // the name check on lock keys `sneaky` would load, so its expected error proves that check and
  // not a mere absence.
  write(root_ / "qel_deps/packages/../../outside/qel_package.yml", "name: sneaky\n");
  // resolve() reads the lock from disk, so it has to be saved first.
  ASSERT_TRUE(lock.save(root_));
  write(installed_dir(root_, "kept") / "qel_package.yml", "name: kept\n");

  const std::vector<Declared> decls = {
      {"dependencies.yml", LocalSource{"one"}},
      {"dependencies.yml", LocalSource{"missing"}},
      {"dependencies.yml", LocalSource{"nomanifest"}},
      {"packages.yml", GitSource{"https://h/new.git", "v1"}},
      {"packages.yml", GitSource{"https://h/gone.git", "v1"}},
      {"packages.yml", GitSource{"https://h/kept.git", "v2"}},
      {"packages.yml", GitSource{"https://h/sneaky.git", "v1"}},
      {"packages.yml", LocalSource{"two"}},
  };
  diag::Diagnostics diags;
  const auto got = resolve(root_, decls, diags);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].dir, root_ / "one");
  EXPECT_EQ(got[1].name, "kept");
  EXPECT_EQ(texts(diags),
            (std::vector<std::string>{
                "error[package-missing]: dependencies.yml: local package `missing` doesn't exist",
                fmt::format("error[invalid-package]: dependencies.yml: {} has no qel_package.yml",
                            (root_ / "nomanifest").string()),
                "error[package-missing]: packages.yml: the package from https://h/new.git isn't installed; run `qel deps`",
                "error[package-missing]: packages.yml: the package from https://h/gone.git isn't installed; run `qel deps`",
                "error[package-missing]: packages.yml: the package from https://h/sneaky.git isn't installed; run `qel deps`",
                fmt::format("error[duplicate-package]: packages.yml: two packages are named `util` ({} and {})",
                            (root_ / "one").string(), (root_ / "two").string()),
            }));
}

// Each package but `util` clashes with something: `date` with a QEL built-in, `helper` with the
// macro in macros/m.sql, `shop` with the project's own name. The clashes are errors, yet all four
// packages stay in the loaded project. `util` also satisfies the first entry of search_order,
// which leaves `nope` as the single dispatch error.
TEST_F(PackageResolve, LoaderKeepsPackagesAndChecksTheirNames) {
  write(root_ / "qel_project.yml", "name: shop\ndispatch:\n  - macro_namespace: n\n    search_order: [util, nope]\n");
  write(root_ / "macros/m.sql", "{% macro helper() %}{% endmacro %}\n");
  write(root_ / "dependencies.yml",
        "packages:\n  - local: p/util\n  - local: p/date\n  - local: p/helper\n  - local: p/shop\n");
  local_package("p/util", "name: util\n");
  write(root_ / "p/util/macros/x.sql", "");
  local_package("p/date", "name: date\n");
  local_package("p/helper", "name: helper\n");
  local_package("p/shop", "name: shop\n");
  project::LoadOptions options;
  options.profiles_dir = root_;
  const auto loaded = project::load(root_, options);
  ASSERT_TRUE(loaded.project);
  ASSERT_EQ(loaded.project->packages.size(), 4u);
  EXPECT_EQ(loaded.project->packages[0].macros, std::vector<fs::path>{root_ / "p/util/macros/x.sql"});
  std::vector<std::string> package_diags;
  // The filter leaves out whatever else the loader may report about so bare a project. Items are
  // read directly and not through sorted(), so the expected order is the order they are stored in.
  for (const auto& d : loaded.diagnostics.items)
    if (d.code == "package-name-clash" || d.message.find("dispatch") != std::string::npos)
      package_diags.push_back(diag::to_text(d));
  EXPECT_EQ(package_diags,
            (std::vector<std::string>{
                "error[package-name-clash]: package `date` has the same name as a QEL function or variable; macros "
                "couldn't be called through it",
                "error[package-name-clash]: package `helper` has the same name as a macro in macros/; macros "
                "couldn't be called through it",
                "error[package-name-clash]: package `shop` has the same name as this project; macros couldn't be "
                "called through it",
                "error[invalid-field]: qel_project.yml: `dispatch` for `n` searches `nope`, which is neither this "
                "project nor an installed package",
            }));
}

}  // namespace
}  // namespace qel_core::packages
