/*
 * Runs declared() on small YAML files written under a scratch root and compares both of its
 * results: the accepted declarations and the diagnostics as text. The tests go from no files,
 * through a table of single-file inputs, to two files whose entries overlap.
 */
#include "qel-core/packages/declared.h"

#include <gtest/gtest.h>

#include "qel-core/packages/tests/support.h"

namespace qel_core::packages {
namespace {

using testing::Scratch;
namespace fs = std::filesystem;

// Rendered in the order sorted() gives, which need not be the order of the pushes, so expected
// lists must follow it.
std::vector<std::string> texts(const diag::Diagnostics& diags) {
  std::vector<std::string> out;
  for (const auto* d : diags.sorted()) out.push_back(diag::to_text(*d));
  return out;
}

class Declarations : public Scratch {};

TEST_F(Declarations, NoFilesNoDeclarations) {
  diag::Diagnostics diags;
  EXPECT_TRUE(declared(root_, diags).empty());
  EXPECT_TRUE(diags.items.empty());
}

// Both outputs are compared in each case: a refused element must yield its message and no
// declaration, while a syntax error must yield neither. `revision: 2024` is refused because YAML
// reads a number there, and `!path ./p` is accepted because the tag is peeled off before the text
// is read.
TEST_F(Declarations, ElementsAreReadOrRefused) {
  struct Case {
    std::string name;
    std::string yaml;
    std::vector<Declared> want;
    std::vector<std::string> diags;
  };
  const std::string file = "dependencies.yml";
  const Case cases[] = {
      {"git and local", "x: 1\npackages:\n  - git: https://h/x.git\n    revision: v1\n  - local: ../util\n",
       {{file, GitSource{"https://h/x.git", "v1"}}, {file, LocalSource{"../util"}}},
       {}},
      {"null list", "packages:\n", {}, {"error[invalid-packages]: dependencies.yml:1: `packages` must be a list"}},
      {"mapping", "packages: {git: x}\n", {}, {"error[invalid-packages]: dependencies.yml:1: `packages` must be a list"}},
      {"numeric revision", "packages:\n  - git: u\n    revision: 2024\n",
       {},
       {"error[invalid-packages]: dependencies.yml:1: git package `u` needs a `revision` (a tag, branch or commit)"}},
      {"registry package", "packages:\n  - package: acme/util\n",
       {},
       {"error[invalid-packages]: dependencies.yml:1: `package: acme/util`: registry packages aren't available "
        "yet; use `git:` or `local:`"}},
      {"package with local", "packages:\n  - package: a\n    local: b\n",
       {},
       {"error[invalid-packages]: dependencies.yml:1: each package needs exactly one of `git:` (with "
        "`revision:`) or `local:`"}},
      {"bare text", "packages:\n  - util\n",
       {},
       {"error[invalid-packages]: dependencies.yml:1: each package needs exactly one of `git:` (with "
        "`revision:`) or `local:`"}},
      {"tagged values", "packages:\n  - local: !path ./p\n", {{file, LocalSource{"./p"}}}, {}},
      {"same local twice", "packages:\n  - local: p\n  - local: p\n", {{file, LocalSource{"p"}}}, {}},
      {"syntax error", "packages: [\n", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case replaces the same file, so it must not see an earlier one's list; the fresh
    // Diagnostics keeps the messages apart too.
    write(root_ / file, c.yaml);
    diag::Diagnostics diags;
    EXPECT_EQ(declared(root_, diags), c.want);
    EXPECT_EQ(texts(diags), c.diags);
  }
}

TEST_F(Declarations, BothFilesMergeByUrl) {
  write(root_ / "dependencies.yml", "packages:\n  - git: u\n    revision: v1\n  - git: w\n    revision: v1\n");
  write(root_ / "packages.yml", "# same u\n\npackages:\n  - git: u\n    revision: v1\n  - git: w\n    revision: v2\n");
  diag::Diagnostics diags;
  const std::vector<Declared> want = {{"dependencies.yml", GitSource{"u", "v1"}},
                                      {"dependencies.yml", GitSource{"w", "v1"}}};
  EXPECT_EQ(declared(root_, diags), want);
  EXPECT_EQ(texts(diags), std::vector<std::string>{"error[conflicting-packages]: packages.yml:3: this package is "
                                                   "also declared in dependencies.yml with a different revision"});
}

}  // namespace
}  // namespace qel_core::packages
