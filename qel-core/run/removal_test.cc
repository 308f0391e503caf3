#include "qel-core/run/removal.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/temp_dir.h"

namespace qel_core::run {
namespace {

namespace fs = std::filesystem;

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
  removal.set_aside(root, root / "target/run/r/default");
  EXPECT_FALSE(fs::exists(root / "target/run/r/default"));
  fs::create_directories(root / "target/run/r/default");
  dir.write("target/run/r/default/new.csv", "new");
  removal.remove(root, root / "target/run/r/default/new.csv");
  removal.wait();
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
    removal.set_aside(root, root / "keep");
    removal.remove(root, root / "target/../keep");
    removal.set_aside(root, root / "target/run/linked/precious.txt");
    removal.remove(root, root / "target/run/linked/precious.txt");
    removal.set_aside(root, root / "target");
  }  // the destructor waits
  EXPECT_EQ(testsupport::read_file((root / "keep/precious.txt").string()), "x");
  EXPECT_TRUE(fs::is_symlink(root / "target/run/linked"));
  // The link itself is below target/ and may go, as the link, not its target.
  {
    Removal removal;
    removal.set_aside(root, root / "target/run/linked");
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "target/run/linked")));
  EXPECT_TRUE(names_in(root / "target/run").empty());
  EXPECT_EQ(testsupport::read_file((root / "keep/precious.txt").string()), "x");
}

}  // namespace
}  // namespace qel_core::run
