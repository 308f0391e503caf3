/*
 * Checks that the file can be written and read back while its folder stays empty, and that a
 * missing folder is reported through errno.
 */
#include "unnamed_file/unnamed_file.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "testsupport/temp_dir.h"

namespace {

TEST(UnnamedFile, HoldsWhatIsWrittenAndLeavesNoNameBehind) {
  testsupport::TempDir dir;
  const int fd = unnamed_file::open(dir.path().string(), "report.xlsx");
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "kept", 4, 0), 4);
  char back[4];
  ASSERT_EQ(::pread(fd, back, 4, 0), 4);
  EXPECT_EQ(std::string(back, 4), "kept");
  ::close(fd);
  // Holds for both ways of opening, since a named file is unlinked before open returns.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(UnnamedFile, AFolderThatIsntThereFails) {
  testsupport::TempDir dir;
  EXPECT_LT(unnamed_file::open((dir.path() / "missing").string(), "x"), 0);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
