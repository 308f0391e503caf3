/*
 * Builds small file trees under the fixture's `dir_`, runs the package file-tree calls on them and
 * checks what is then on disk: names, contents and permission bits. Set-up and reading back go
 * through `write` and `read`, inherited from `Scratch`, and through `mode_of`. The copy and
 * removal tests place something outside the tree, or links leading there, so that a call which
 * followed a link would show up as a wrong result.
 */
#include "qel-core/packages/tree.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "qel-core/packages/tests/support.h"

namespace qel_core::packages {
namespace {

namespace fs = std::filesystem;
using testing::Scratch;

class PackageTree : public Scratch {};

// Uses lstat, so a link would report its own mode. The mask 07777 drops the file type but keeps
// set-id and sticky bits, so comparing with 0644 also proves that set-id bits are gone.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_F(PackageTree, TemporaryDirectoriesArePrivateAndUnguessable) {
  const auto a = make_temp_dir("qel-package-1-util");
  const auto b = make_temp_dir("qel-package-1-util");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(a->filename().string().starts_with("qel-package-1-util-"));
  EXPECT_EQ(a->filename().string().size(), std::string("qel-package-1-util-XXXXXX").size());
  EXPECT_EQ(mode_of(*a), 0700u);
  fs::remove(*a);
  fs::remove(*b);
}

TEST_F(PackageTree, CopySkipsGitAndTamesModes) {
  const auto src = dir_ / "src";
  write(src / "a.sql", "a");
  write(src / ".git/config", "x");
  // Here `.git` is a plain file and not a directory; it must be left out at any depth.
  write(src / "sub/.git", "gitdir: elsewhere");
  write(src / "sub/run.sh", "#!/bin/sh\n");
  ::chmod((src / "a.sql").c_str(), 06666);
  ::chmod((src / "sub/run.sh").c_str(), 0775);
  ASSERT_TRUE(copy_tree(src, dir_ / "dst"));
  EXPECT_EQ(read(dir_ / "dst/a.sql"), "a");
  EXPECT_FALSE(fs::exists(dir_ / "dst/.git"));
  EXPECT_FALSE(fs::exists(dir_ / "dst/sub/.git"));
  // 06666 without set-id bits is 0666, and without write for group and others 0644.
  EXPECT_EQ(mode_of(dir_ / "dst/a.sql"), 0644u);
  EXPECT_EQ(mode_of(dir_ / "dst/sub/run.sh"), 0755u);
}

// A link that leads inside the tree by way of another link ("d" is ".")
// still ends outside: what counts is where it really leads.
TEST_F(PackageTree, LinksAreJudgedByWhereTheyReallyLead) {
  const auto src = dir_ / "src";
  write(dir_ / "secret", "key");
  write(src / "ok.sql", "ok");
  fs::create_directory_symlink(".", src / "d");
  // Read as text, `d/../secret` shortens to `secret` inside `src`. On disk `d` is `src` itself, so
  // `..` climbs to `dir_` and the link reaches the file written above.
  fs::create_symlink("d/../secret", src / "sneaky");
  const auto copied = copy_tree(src, dir_ / "dst");
  ASSERT_FALSE(copied);
  EXPECT_NE(copied.error().message.find("sneaky is a symbolic link that leads out of the package"), std::string::npos)
      << copied.error().message;
  EXPECT_FALSE(fs::exists(dir_ / "dst/sneaky"));

  // With `sneaky` still there the next copy would fail because of it and prove nothing about the
  // dangling link.
  fs::remove(src / "sneaky");
  fs::create_symlink("/nonexistent/dangling", src / "dangling");
  EXPECT_FALSE(copy_tree(src, dir_ / "dst2"));
}

TEST_F(PackageTree, RemovalNeverFollowsLinksNorOpensAnythingToOthers) {
  const auto outside = dir_ / "outside";
  write(outside / "keep", "k");
  ::chmod(outside.c_str(), 0555);
  const auto tree = dir_ / "tree";
  write(tree / "ro/file", "f");
  ::chmod((tree / "ro/file").c_str(), 0444);
  ::chmod((tree / "ro").c_str(), 0555);
  fs::create_directory_symlink(outside, tree / "ro-link");
  // The result is a std::error_code, which is true on failure, so EXPECT_FALSE means that the
  // removal succeeded.
  EXPECT_FALSE(remove_dir_force(tree));
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_EQ(read(outside / "keep"), "k");
  EXPECT_EQ(mode_of(outside), 0555u);

  // A link given as the path goes, not what it points at.
  fs::create_directory_symlink(outside, dir_ / "link");
  EXPECT_FALSE(remove_dir_force(dir_ / "link"));
  // symlink_status looks at the link itself; a plain exists on the path would look at its
  // destination.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "link")));
  EXPECT_TRUE(fs::exists(outside / "keep"));
  EXPECT_TRUE(remove_dir_force(dir_ / "nothing-here"));  // an error, which callers ignore
}

}  // namespace
}  // namespace qel_core::packages
