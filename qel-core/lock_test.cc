/*
 * Checks the lock file from both ends: what Lock::parse and Lock::load accept or refuse, with
 * exact messages, and what Lock::text and Lock::save write. The fixture gives each test an empty
 * directory, into which write puts a raw qel.lock and from which read fetches the saved bytes.
 * Several tests parse the written text again, so that a change to either the reader or the writer
 * which breaks the round trip shows up.
 */
#include "qel-core/lock.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace qel_core::lock {
namespace {

namespace fs = std::filesystem;

class LockFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart. Removing the directory
    // first clears what a crashed run with the same id may have left.
    root_ = fs::temp_directory_path() / fmt::format("qel-lock-test-{}", ::getpid());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before a test loads it.
  void write(std::string_view text) { std::ofstream(root_ / "qel.lock") << text; }
  std::string read() {
    std::ifstream in(root_ / "qel.lock");
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path root_;
};

// The first line of a written lock. Put in front of an input, it shifts the line numbers in error
// messages by one.
const std::string kHead = std::string(kHeader) + "\n";

TEST_F(LockFile, MissingFileIsEmptyAndEmptyLockSavesAsEmptyMapping) {
  auto lock = Lock::load(root_);
  ASSERT_TRUE(lock) << lock.error().message;
  EXPECT_EQ(*lock, Lock{});
  ASSERT_TRUE(lock->save(root_));
  EXPECT_EQ(read(), kHead + "{}\n");
  // Comparing a result with a plain Lock holds only if the load succeeded, so this checks for
  // errors as well.
  EXPECT_EQ(Lock::load(root_), Lock{});
}

TEST_F(LockFile, WritesTheExactTextInFixedSectionOrder) {
  // The input has its sections and fields out of order, checksums in capitals and unknown keys at
  // the top level, in a plugin and in a package. The saved text must put the order right, lower
  // the checksums and drop the unknown keys.
  write(kHead +
        "local:\n  source/dev: ./bin/qel-source-dev\n"
        "packages:\n  util:\n    commit: abc123\n    revision: v1\n    git: https://example.com/u.git\n    extra: 1\n"
        "destinations:\n  s3:\n    version: 2.0.0-rc.1\n    sha256:\n      macos-x86_64: AA11\n      linux-x86_64: BB22\n"
        "    from: github:acme/qel-s3\n"
        "sources:\n  postgres:\n    version: 1.4.0\n    sha256: DEADBEEF\n    unknown: dropped\n"
        "whatever: ignored\n");
  auto lock = Lock::load(root_);
  ASSERT_TRUE(lock) << lock.error().message;
  EXPECT_EQ(lock->sources.at("postgres").sha256.entries().at(""), "deadbeef");
  EXPECT_EQ(lock->version(Kind::Destination, "s3")->to_string(), "2.0.0-rc.1");
  // Each kind has its own map, so the name s3 under destinations is not found among the formats.
  EXPECT_FALSE(lock->version(Kind::Format, "s3"));
  ASSERT_TRUE(lock->save(root_));
  EXPECT_EQ(read(), kHead +
                        "sources:\n"
                        "  postgres:\n"
                        "    version: 1.4.0\n"
                        "    sha256: deadbeef\n"
                        "destinations:\n"
                        "  s3:\n"
                        "    version: 2.0.0-rc.1\n"
                        "    sha256:\n"
                        "      linux-x86_64: bb22\n"
                        "      macos-x86_64: aa11\n"
                        "    from: github:acme/qel-s3\n"
                        "packages:\n"
                        "  util:\n"
                        "    git: https://example.com/u.git\n"
                        "    revision: v1\n"
                        "    commit: abc123\n"
                        "local:\n"
                        "  source/dev: ./bin/qel-source-dev\n");
  EXPECT_EQ(Lock::load(root_), lock);
}

TEST_F(LockFile, QuotesTextsThatWouldReadAsSomethingElse) {
  Lock lock;
  // "1.0" and "123456" are texts here but would read back as numbers if written plain.
  lock.packages["p"] = {"git@host:a.git", "1.0", "123456"};
  // The value holds both a quote, which has to be doubled, and a " #", which would start a comment
  // in a plain scalar.
  lock.local["format/x"] = "it's # here";
  // Control characters take the double-quoted form; the round trip at the end is what checks this
  // value.
  lock.local["format/y"] = "line\nbreak\ttab";
  lock.formats["csv"] = {*semver::Version::parse("1.0.0"), Checksums::legacy_only("0123"), std::nullopt};
  // insert erases the empty key and then stores under it again, so "99" replaces "0123" and the
  // set still has the form without a platform.
  lock.formats["csv"].sha256.insert("", "99");  // empty platform written as a key among none
  const std::string text = lock.text();
  EXPECT_NE(text.find("revision: '1.0'"), std::string::npos) << text;
  EXPECT_NE(text.find("commit: '123456'"), std::string::npos) << text;
  EXPECT_NE(text.find("format/x: 'it''s # here'"), std::string::npos) << text;
  EXPECT_EQ(Lock::parse(text), lock);
}

TEST_F(LockFile, LegacyAndPlatformChecksumRules) {
  Checksums legacy = Checksums::legacy_only("ABC");
  EXPECT_TRUE(legacy.legacy_only());
  EXPECT_FALSE(legacy.contains("abc"));  // the legacy digest never counts

  // A copy, so legacy keeps its one sum while set trades it for the platform's.
  Checksums set = legacy;
  set.insert("macos-x86_64", "DEF");
  EXPECT_EQ(set.entries(), (std::map<std::string, std::string>{{"macos-x86_64", "def"}}));
  EXPECT_TRUE(set.contains("DEF"));

  Checksums a;
  a.insert("a", "9");
  Checksums other;
  other.insert("a", "1");
  other.insert("b", "2");
  // Platform a is in both sets and keeps its own "9"; only b is added.
  a.merge(other);
  EXPECT_EQ(a.entries(), (std::map<std::string, std::string>{{"a", "9"}, {"b", "2"}}));
  // A sum without a platform is skipped by merge, so the count stays at two.
  a.merge(Checksums::legacy_only("77"));
  EXPECT_EQ(a.entries().size(), 2u);

  Lock lock;
  lock.sources["pg"] = {*semver::Version::parse("1.0.0"), set, std::nullopt};
  EXPECT_NE(lock.text().find("    sha256:\n      macos-x86_64: def\n"), std::string::npos);
}

TEST_F(LockFile, StrictReading) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"package without commit", kHead + "packages:\n  p:\n    git: g\n    revision: r\n",
       "qel.lock: packages.p: missing field `commit`"},
      {"plugin without sha256", kHead + "sources:\n  pg:\n    version: 1.0.0\n",
       "qel.lock: sources.pg: missing field `sha256`"},
      {"duplicate field", kHead + "sources:\n  pg:\n    version: 1.0.0\n    version: 1.0.1\n    sha256: a\n",
       "qel.lock: invalid YAML: duplicate key `version` at line 5"},
      {"duplicate section", kHead + "local: {}\nlocal: {}\n", "qel.lock: invalid YAML: duplicate key `local` at line 3"},
      {"sha256 neither text nor map", kHead + "sources:\n  pg:\n    version: 1.0.0\n    sha256: [a]\n",
       "qel.lock: sources.pg: `sha256` must be a text (a checksum in quotes) or a map of platform to checksum, "
       "not sequence"},
      {"sha256 read as a number", kHead + "sources:\n  pg:\n    version: 1.0.0\n    sha256: 1234\n",
       "qel.lock: sources.pg: `sha256` must be a text (a checksum in quotes) or a map of platform to checksum, "
       "not number `1234`"},
      {"a platform's sha256 read as a number", kHead + "formats:\n  csv:\n    version: 1.0.0\n    sha256:\n"
                                                       "      linux-x86_64: 0123\n",
       "qel.lock: formats.csv: `sha256.linux-x86_64` must be a text (a checksum in quotes), not number `123`"},
      {"no document", kHead, "qel.lock: the file holds no YAML document"},
      {"NUL character", kHead + std::string("local:\n  \"a\0b\": x\n", 17), "qel.lock: the file holds a NUL character"},
      {"not a mapping", kHead + "- a\n", "qel.lock: invalid type: sequence, expected struct Lock"},
      {"plugin entry not a mapping", kHead + "formats:\n  csv: 1\n",
       "qel.lock: formats.csv: invalid type: number `1`, expected struct Locked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Lock::parse(c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.want);
  }
  // Reader messages that come from elsewhere keep the file's name in front.
  for (std::string bad : {kHead + "sources:\n  pg:\n    version: one\n    sha256: a\n", kHead + "a: [\n",
                          kHead + "a: 1\n---\nb: 2\n"}) {
    // The three inputs fail in different places: the version parser, YAML syntax, and a second
    // document in one file.
    auto got = Lock::parse(bad);
    ASSERT_FALSE(got) << bad;
    // A search with rfind from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(got.error().message.rfind("qel.lock: ", 0), 0u) << got.error().message;
  }
}

TEST_F(LockFile, AnUnreadableFileIsAnError) {
  // A directory opens for reading but can't be read, which takes load past its check on open and
  // into the one on read.
  fs::create_directory(root_ / "qel.lock");
  auto got = Lock::load(root_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "qel.lock: Is a directory");
}

TEST_F(LockFile, SaveReplacesThroughARenameAndLeavesNoTemporaryFile) {
  // This text is no valid lock; save replaces the file without reading it.
  write("old");
  Lock lock;
  lock.local["source/x"] = "bin/x";
  ASSERT_TRUE(lock.save(root_));
  EXPECT_EQ(read(), kHead + "local:\n  source/x: bin/x\n");
  // The whole directory is listed, so a temporary file under any name would make the comparison
  // fail.
  std::vector<fs::path> names;
  for (const auto& entry : fs::directory_iterator(root_)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<fs::path>{"qel.lock"});
}

TEST_F(LockFile, AFailedSaveKeepsTheOldFile) {
  write(kHead + "{}\n");
  // Something in the way of the temporary file: the write fails before the rename.
  fs::create_directories(root_ / fmt::format(".qel.lock.{}.tmp", ::getpid()) / "x");
  Lock lock;
  lock.local["source/x"] = "bin/x";
  // save builds the same temporary name from the process id and can't open it, as a directory is
  // there. The entry x inside keeps that directory from being removed by the clean-up.
  auto saved = lock.save(root_);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message.rfind("qel.lock: ", 0), 0u);
  EXPECT_EQ(read(), kHead + "{}\n");
}

}  // namespace
}  // namespace qel_core::lock
