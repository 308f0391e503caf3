#include "qel-cli/output/log_file.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qel-cli/tests/support.h"

namespace qel_cli::output {
namespace {

using testing_support::count_lines;
using testing_support::read_file;
using testing_support::scratch_dir;
using testing_support::write_file;

TEST(LogFile, Threshold) {
  ASSERT_TRUE(testing_support::kSecretSet);
  const struct {
    const char* text;
    std::uint64_t lines;
  } cases[] = {{nullptr, 10000}, {"0", 10000},
               {"abc", 10000},   {" 50", 10000},
               {"50 ", 10000},   {"50", 50},
               {"+50", 50},      {"+", 10000},
               {"-5", 10000},    {"99999999999999999999999", 10000}};
  for (const auto& c : cases) {
    EXPECT_EQ(max_lines_from(c.text), c.lines) << (c.text ? c.text : "unset");
  }
}

TEST(LogFile, LineFormat) {
  const auto root = scratch_dir();
  auto log = LogFile::attach(root, nullptr);
  ASSERT_TRUE(log);
  log->write("INFO", "sales [monthly]", "Started");
  log->write("DEBUG", "", "SQL a.sql:1:\n    select 1");
  const auto text = read_file(root / "logs" / "qel.log");
  const std::regex format(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z INFO  \[sales \[monthly\]\] Started\n)"
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z DEBUG SQL a\.sql:1:\n    select 1\n)");
  EXPECT_TRUE(std::regex_match(text, format)) << text;
  EXPECT_EQ(log->lines(), 3u);
}

TEST(LogFile, SecretsMaskedAndCountedAfterMasking) {
  const auto root = scratch_dir();
  auto log = LogFile::attach(root, nullptr);
  ASSERT_TRUE(log);
  log->write("ERROR", "", std::string("login with ") + testing_support::kSecret + " failed");
  const auto text = read_file(root / "logs" / "qel.log");
  EXPECT_EQ(text.find(testing_support::kSecret), std::string::npos);
  EXPECT_NE(text.find("login with ***** failed"), std::string::npos);
}

TEST(LogFile, LongEntriesAreCutAndLinksNeverWrittenThrough) {
  const auto root = scratch_dir();
  const auto elsewhere = root / "elsewhere.txt";
  write_file(elsewhere, "keep\n");
  std::filesystem::create_directories(root / "logs");
  std::filesystem::create_symlink(elsewhere, root / "logs" / "qel.log");
  auto log = LogFile::attach(root, nullptr);
  ASSERT_TRUE(log);
  // A megabyte without a line feed, with a secret right where the cut falls.
  std::string flood(kMaxLineBytes - 40, 'x');
  flood += testing_support::kSecret;
  flood += std::string(1 << 20, 'y');
  log->write("DEBUG", "", flood);
  EXPECT_EQ(read_file(elsewhere), "keep\n");
  EXPECT_FALSE(std::filesystem::is_symlink(root / "logs" / "qel.log"));
  const auto text = read_file(root / "logs" / "qel.log");
  EXPECT_LT(text.size(), kMaxLineBytes + 100);
  EXPECT_EQ(text.find(std::string(testing_support::kSecret).substr(0, 4)), std::string::npos) << text.substr(4000);
  EXPECT_NE(text.find(" more bytes not kept)\n"), std::string::npos);
  EXPECT_EQ(log->lines(), 1u);
}

TEST(LogFile, RotatesAtTheThreshold) {
  const auto root = scratch_dir();
  auto log = LogFile::attach(root, "3");
  ASSERT_TRUE(log);
  for (int i = 0; i < 3; ++i) log->write("INFO", "", "line");
  const auto logs = root / "logs";
  EXPECT_EQ(count_lines(read_file(logs / "qel.log.1")), 3u);
  EXPECT_EQ(read_file(logs / "qel.log"), "");
  EXPECT_EQ(log->lines(), 0u);

  // A four-line SQL entry is five lines and rotates at once at threshold 3.
  log->write("DEBUG", "", "SQL a.sql:1:\n    a\n    b\n    c\n    d");
  EXPECT_EQ(count_lines(read_file(logs / "qel.log.1")), 5u);
  EXPECT_EQ(count_lines(read_file(logs / "qel.log.2")), 3u);
}

TEST(LogFile, KeepsFiveOlderFiles) {
  const auto root = scratch_dir();
  auto log = LogFile::attach(root, "1");
  ASSERT_TRUE(log);
  for (int i = 1; i <= 7; ++i) log->write("INFO", "", std::to_string(i));
  const auto logs = root / "logs";
  for (int n = 1; n <= 5; ++n) {
    const auto older = read_file(logs / fmt::format("qel.log.{}", n));
    EXPECT_NE(older.find(fmt::format(" {}\n", 8 - n)), std::string::npos) << n;
  }
  EXPECT_FALSE(std::filesystem::exists(logs / "qel.log.6"));
}

TEST(LogFile, FullFileRotatesWhenAttached) {
  const auto root = scratch_dir();
  write_file(root / "logs" / "qel.log", "a\nb\nc\n");
  write_file(root / "logs" / "qel.log.2", "older\n");
  auto log = LogFile::attach(root, "3");
  ASSERT_TRUE(log);
  EXPECT_EQ(read_file(root / "logs" / "qel.log.1"), "a\nb\nc\n");
  EXPECT_EQ(read_file(root / "logs" / "qel.log.3"), "older\n");
  EXPECT_FALSE(std::filesystem::exists(root / "logs" / "qel.log.2"));
  EXPECT_EQ(read_file(root / "logs" / "qel.log"), "");

  // Below the threshold the count carries on from what is there.
  write_file(root / "logs" / "qel.log", "x\n");
  EXPECT_EQ(LogFile::attach(root, "3")->lines(), 1u);
}

TEST(LogFile, NoLogWhereLogsIsAFile) {
  const auto root = scratch_dir();
  write_file(root / "logs", "not a directory\n");
  EXPECT_FALSE(LogFile::attach(root, nullptr).has_value());
}

// When the fresh file can't be opened, the old handle writes on into
// qel.log.1; rotating again on the next line would shift every older file
// up once per line until the history is gone.
TEST(LogFile, FailedRotationDoesNotShiftHistoryAway) {
  const auto root = scratch_dir();
  const auto logs = root / "logs";
  for (int n = 1; n <= 5; ++n)
    write_file(logs / fmt::format("qel.log.{}", n), fmt::format("old {}\n", n));
  const auto child = [&] {
    auto log = LogFile::attach(root, "2");
    if (!log) std::_Exit(10);
    // Every descriptor below the lowest free one is taken: with that as
    // the limit, the rotation's open fails.
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    const rlimit none{static_cast<rlim_t>(lowest_free), static_cast<rlim_t>(lowest_free)};
    if (::setrlimit(RLIMIT_NOFILE, &none) != 0) std::_Exit(11);
    for (int i = 0; i < 3; ++i) log->write("INFO", "", "new");
    std::_Exit(0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
  // One rotation at the second line (old 4 went to .5, old 5 is gone); the
  // third line went into qel.log.1 and shifted nothing.
  EXPECT_EQ(read_file(logs / "qel.log.5"), "old 4\n");
  EXPECT_EQ(read_file(logs / "qel.log.2"), "old 1\n");
  EXPECT_EQ(count_lines(read_file(logs / "qel.log.1")), 3u);
}

}  // namespace
}  // namespace qel_cli::output
