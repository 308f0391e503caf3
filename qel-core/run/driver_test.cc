#include "qel-core/run/driver.h"

#include <fstream>

#include <gtest/gtest.h>

namespace qel_core::run {
namespace {

TEST(UnknownSchedule, NamesTheDeclaredOnesOrSaysThereAreNone) {
  project::Project project;
  EXPECT_EQ(unknown_schedule(project, "nightly"),
            "no schedule `nightly`: this project's schedules.yml declares none");
  for (const char* name : {"Nightly", "weekly"}) {
    project.schedules.emplace_back().name = name;
  }
  EXPECT_EQ(unknown_schedule(project, "nightly"),
            "no schedule `nightly`; valid names: Nightly, weekly");
}

TEST(Clean, RemovesTargetOrSaysNothingWasThere) {
  const auto dir = std::filesystem::path(testing::TempDir()) / "run_clean";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "target" / "run" / "a");
  std::ofstream(dir / "target" / "run" / "a" / "x.csv") << "x\n";
  EXPECT_EQ(clean(dir), true);
  EXPECT_FALSE(std::filesystem::exists(dir / "target"));
  EXPECT_EQ(clean(dir), false);

  // A link named target goes, what it points at stays.
  std::filesystem::create_directories(dir / "elsewhere");
  std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "target");
  EXPECT_EQ(clean(dir), true);
  EXPECT_TRUE(std::filesystem::exists(dir / "elsewhere"));
}

}  // namespace
}  // namespace qel_core::run
