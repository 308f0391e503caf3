#include "qel-core/run/project_lock.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qel-core/run/tests/fixture.h"

namespace qel_core::run {
namespace {

TEST(ProjectLock, ARefusalAlwaysNamesTheHolder) {
  // One thread takes and drops the lock over and over while this one keeps
  // asking: every refusal must name the holder, never find the file empty.
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "target");
  std::atomic<bool> done{false};
  std::thread holder([&] {
    for (int i = 0; i < 20000; ++i) {
      auto lock = ProjectLock::acquire(dir.path());
      ASSERT_TRUE(lock || lock.error().message.starts_with("another qel command"));
    }
    done = true;
  });
  const std::string named = fmt::format(
      "another qel command (pid {}) is working on this project; try again when it has finished", ::getpid());
  int refused = 0;
  while (!done) {
    auto lock = ProjectLock::acquire(dir.path());
    if (lock) continue;
    ++refused;
    ASSERT_EQ(lock.error().message, named);
  }
  holder.join();
  EXPECT_GT(refused, 0);
}

TEST(ProjectLock, ANewLockFileHoldsItsCreatorsId) {
  testing::TempDir dir;
  {
    auto lock = ProjectLock::acquire(dir.path());
    ASSERT_TRUE(lock) << lock.error().message;
    std::ifstream in(dir.path() / "target" / ".lock");
    std::string first;
    in >> first;
    EXPECT_EQ(first, std::to_string(::getpid()));
    // Only the lock file: no draft of it stays.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() / "target"),
                            std::filesystem::directory_iterator()),
              1);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "target"));
}

}  // namespace
}  // namespace qel_core::run
