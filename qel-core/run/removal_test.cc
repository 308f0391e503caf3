/*
 * Checks on a real temporary folder that removals free a name at once, finish by the end of the
 * wait, stay below target/ and still work where no thread can be started. Results are read back
 * from the file system, mostly as sorted folder listings, so a leftover aside folder would show up
 * as an extra name.
 */
#include "qel-core/run/removal.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/no_threads.h"
#include "testsupport/temp_dir.h"

namespace qel_core::run {
namespace {

namespace fs = std::filesystem;

// Directory order is unspecified, hence the sort. Hidden names are listed too, and subfolders
// aren't entered.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Removal, AFolderSetAsideIsFreeAtOnceAndGoneAfterTheWait) {
  testsupport::TempDir dir;
  const fs::path root = dir.path();
  fs::create_directories(root / "target/run/r/default/.spool");
  dir.write("target/run/r/default/big.csv", std::string(1 << 20, 'x'));
  ASSERT_TRUE(fs::exists(root / "target/run/r/default/big.csv"));
  Removal removal;
  removal.set_aside(root / "target", root / "target/run/r/default");
  // Checked before any wait: the rename alone must have freed the name, even if the deletion is
  // still going on.
  EXPECT_FALSE(fs::exists(root / "target/run/r/default"));
  fs::create_directories(root / "target/run/r/default");
  dir.write("target/run/r/default/new.csv", "new");
  removal.remove(root / "target", root / "target/run/r/default/new.csv");
  removal.wait();
  // The hidden sibling is gone as well, and the `default` created anew was not taken for the old
  // one.
  EXPECT_EQ(names_in(root / "target/run/r"), std::vector<std::string>{"default"});
  EXPECT_TRUE(names_in(root / "target/run/r/default").empty());
}

TEST(Removal, NothingOutsideTargetOrBehindALinkIsTouched) {
  testsupport::TempDir dir;
  const fs::path root = dir.path();
  fs::create_directories(root / "keep");
  dir.write("keep/precious.txt", "x");
  fs::create_directories(root / "target/run");
  fs::create_directory_symlink(root / "keep", root / "target/run/linked");
  {
    Removal removal;
    // The refused paths are, in turn: a folder beside target/, one that leaves it through `..`, a
    // file reached through a linked folder (by both calls), and target/ itself.
    removal.set_aside(root / "target", root / "keep");
    removal.remove(root / "target", root / "target/../keep");
    removal.set_aside(root / "target", root / "target/run/linked/precious.txt");
    removal.remove(root / "target", root / "target/run/linked/precious.txt");
    removal.set_aside(root / "target", root / "target");
  }  // the destructor waits
  EXPECT_EQ(testsupport::read_file((root / "keep/precious.txt").string()), "x");
  EXPECT_TRUE(fs::is_symlink(root / "target/run/linked"));
  // The link itself is below target/ and may go, as the link, not its target.
  {
    Removal removal;
    removal.set_aside(root / "target", root / "target/run/linked");
  }
  // `symlink_status` looks at the link itself; a plain `exists` would follow it and also report
  // false for a dangling link.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "target/run/linked")));
  EXPECT_TRUE(names_in(root / "target/run").empty());
  EXPECT_EQ(testsupport::read_file((root / "keep/precious.txt").string()), "x");
}

// In a child without threads: what is set aside or removed goes at once.
int remove_without_threads(const fs::path& root) {
  // Exit code 2 means that threads couldn't be forbidden, 1 that a removal didn't happen in time.
  if (!testsupport::forbid_threads()) return 2;
  Removal removal;
  removal.set_aside(root / "target", root / "target/run/r/default");
  // Read without calling `wait`, since the deletion must already have been done inside the call.
  const bool aside_gone = names_in(root / "target/run/r") == std::vector<std::string>{"other"};
  removal.remove(root / "target", root / "target/run/r/other");
  return aside_gone && names_in(root / "target/run/r").empty() ? 0 : 1;
}

TEST(Removal, WithoutThreadsFoldersGoAtOnce) {
  testsupport::TempDir dir;
  fs::create_directories(dir.path() / "target/run/r/default/.spool");
  fs::create_directories(dir.path() / "target/run/r/other");
  // EXPECT_EXIT runs the statement in a child process, so the ban on threads doesn't reach the
  // other tests. `_Exit` ends the child with the returned code, without running exit handlers or
  // static destructors.
  EXPECT_EXIT(std::_Exit(remove_without_threads(dir.path())), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qel_core::run
