/*
 * These tests drive whole-file replacement through real files in a temporary directory, then check
 * both what the target holds and what else is left beside it. Failures are provoked through the
 * system: a missing source, a file-size limit and a tiny tmpfs. Cleanup of leftovers is tested
 * with real process ids, one ended and one still running, put into temporary file names. Where a
 * case changes a process limit, a signal handler or a mount, it undoes that before it looks at the
 * results, because a failed ASSERT returns from the test at once.
 */
#include "qel-core/run/replace_file.h"

#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qel-core/run/tests/fixture.h"
#include "testsupport/missing_peer.h"

namespace qel_core::run::replace_file {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the comparison byte for byte. A file that can't be opened reads as the empty
// string, the same as an empty file.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Dot files are counted too, so a leftover temporary file shows up in the total.
std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(ReplaceFile, WritesAndCopiesWholeAndReplacesALinkInsteadOfFollowingIt) {
  const testing::TempDir dir;
  const auto target = dir.path() / "run_results.json";
  ASSERT_TRUE(replace_file::write(target, "one\n"));
  ASSERT_TRUE(replace_file::write(target, "two\n"));
  EXPECT_EQ(read(target), "two\n");

  const auto elsewhere = dir.path() / "elsewhere";
  std::ofstream(elsewhere) << "keep\n";
  const auto planted = dir.path() / "compiled.sql";
  // The link is made anew for each mode, since the round before left a regular file in its place.
  for (const auto durability : {Durability::Crash, Durability::Readers}) {
    fs::remove(planted);
    fs::create_symlink(elsewhere, planted);
    ASSERT_TRUE(replace_file::write(planted, "select 1\n", std::nullopt, durability));
    EXPECT_FALSE(fs::is_symlink(planted));
    EXPECT_EQ(read(planted), "select 1\n");
    EXPECT_EQ(read(elsewhere), "keep\n");
  }

  ASSERT_TRUE(replace_file::copy(target, dir.path() / "copy.json"));
  EXPECT_EQ(read(dir.path() / "copy.json"), "two\n");
  // Large and empty files come across whole.
  std::string large;
  // The text comes to about 2 MB, some thirty times the 64 KiB buffer of the read loop in `copy`,
  // so that path too would need many rounds.
  for (int i = 0; i < 300000; ++i) large += std::to_string(i) + ",";
  const auto source = dir.path() / "large.csv";
  std::ofstream(source) << large;
  ASSERT_TRUE(replace_file::copy(source, dir.path() / "copy.json"));
  EXPECT_EQ(read(dir.path() / "copy.json"), large);
  std::ofstream(source, std::ios::trunc).close();
  ASSERT_TRUE(replace_file::copy(source, dir.path() / "copy.json"));
  EXPECT_EQ(read(dir.path() / "copy.json"), "");
  fs::remove(source);
  // The source is opened before any temporary file is created, so this failure leaves nothing to
  // clean up.
  auto missing = replace_file::copy(dir.path() / "nope", dir.path() / "copy.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory");
  // The four are run_results.json, elsewhere, compiled.sql and copy.json; large.csv was removed
  // above.
  EXPECT_EQ(entries(dir.path()), 4u);  // no temporary file left
}

// A file-size limit stands in for a full disk: the write fails part-way.
TEST(ReplaceFile, LeftoversOfProcessesThatAreGoneAreRemoved) {
  // A process killed mid-copy leaves its temporary file; one that has ended
  // stands for it here, a running one for a copy still going on.
  const pid_t gone = ::fork();
  // `_exit` keeps the child from running the test program's exit handlers. The wait that follows
  // is needed as well: a child not yet reaped still answers `kill(pid, 0)` and would count as
  // alive.
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const pid_t alive = ::fork();
  if (alive == 0) {
    ::pause();
    ::_exit(0);
  }
  const testing::TempDir dir;
  const auto left = [&](pid_t pid) { return fmt::format(".out.csv.{}-3.tmp", pid); };
  // The first two names parse but belong to living processes, the second being this one. The other
  // four must not parse: no leading dot or suffix, no dash after the process id, no leading dot,
  // and a letter where the number after the dash belongs.
  const std::string kept[] = {left(alive),  left(::getpid()),  "out.csv", fmt::format(".out.csv.{}.tmp", gone),
                              fmt::format("out.csv.{}-3.tmp", gone), fmt::format(".out.csv.{}-x.tmp", gone)};
  for (const auto& name : kept) dir.write(name, "x");
  dir.write(left(gone), "half a file");
  // The owner is looked for after the last dot left once the suffix is off, so dots inside the
  // target's own name do no harm.
  dir.write(fmt::format(".a.b.{}-0.tmp", gone), "another");
  // The name matches and its process is gone, but only regular files are unlinked.
  fs::create_directory(dir.path() / fmt::format(".dir.{}-1.tmp", gone));

  replace_file::remove_leftovers(dir.path());
  ::kill(alive, SIGKILL);
  ::waitpid(alive, nullptr, 0);
  EXPECT_FALSE(fs::exists(dir.path() / left(gone)));
  EXPECT_FALSE(fs::exists(dir.path() / fmt::format(".a.b.{}-0.tmp", gone)));
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir.path() / name)) << name;
  EXPECT_TRUE(fs::is_directory(dir.path() / fmt::format(".dir.{}-1.tmp", gone)));
}

TEST(ReplaceFile, AFailedWriteLeavesTheOldFileWhole) {
  const testing::TempDir dir;
  const auto big = dir.path() / "big.csv";
  std::ofstream(big) << std::string(256 << 10, 'x');
  const auto target = dir.path() / "out.csv";
  std::ofstream(target) << "the old, good file\n";

  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  // Writing past the limit raises SIGXFSZ, which by default ends the process; when it is ignored,
  // the write fails with EFBIG instead.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // Only the soft limit drops, so it can be raised again without privileges. At 64 KiB, the 128
  // KiB write can get half its bytes out before it fails.
  small.rlim_cur = 64 << 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto copied = replace_file::copy(big, target);
  auto written = replace_file::write(target, std::string(128 << 10, 'y'));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message, "File too large");
  ASSERT_FALSE(written);
  EXPECT_EQ(read(target), "the old, good file\n");
  // Only big.csv and out.csv remain: the destructor unlinked both temporary files.
  EXPECT_EQ(entries(dir.path()), 2u);
}

// Where this process may mount (root), a real full disk: a tiny tmpfs.
TEST(ReplaceFile, AFullDiskIsSaidSoAndLeavesTheOldFile) {
  const testing::TempDir dir;
  const auto disk = dir.path() / "disk";
  fs::create_directories(disk);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0) QEL_PEER_MISSING("can't mount a tmpfs (a real full disk) here: run as root");
  const auto target = disk / "out.csv";
  std::ofstream(target) << "the old, good file\n";
  auto written = replace_file::write(target, std::string(256 << 10, 'y'));
  // Without the wait for the disk, the full disk still shows.
  auto unsynced = replace_file::write(target, std::string(256 << 10, 'x'), std::nullopt, Durability::Readers);
  // A copy from another file system onto the full one.
  const auto big = dir.path() / "big.csv";
  std::ofstream(big) << std::string(256 << 10, 'z');
  // The source lies outside the tmpfs, so a kernel that refuses to copy across file systems sends
  // this through the buffer loop.
  auto copied = replace_file::copy(big, target);
  // Both values are taken while the tmpfs is mounted; after the unmount its files are out of
  // reach.
  const auto kept = read(target);
  const auto left = entries(disk);
  ::umount(disk.c_str());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "No space left on device");
  ASSERT_FALSE(unsynced);
  EXPECT_EQ(unsynced.error().message, "No space left on device");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message, "No space left on device");
  EXPECT_EQ(kept, "the old, good file\n");
  EXPECT_EQ(left, 1u);
}

}  // namespace
}  // namespace qel_core::run::replace_file
