/*
 * Runs directory lookup, discovery, selection and placement on real files in a fresh directory
 * under `/tmp` for each test. The fixture's helpers lay out flat and versioned executables, and
 * `summary` turns a discovery result into lines that can be compared as a whole, order included.
 * Lookup tests set `QEL_PLUGINS_DIR` and `HOME` through `ScopedEnv`. Placement tests look at
 * inode, mode and contents to tell a link from a copy and to see that a failed call changed
 * nothing.
 */
#include "qel-core/plugins/installed.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "testsupport/scoped_env.h"

namespace qel_core::plugins {
namespace {
namespace fs = std::filesystem;

using testsupport::ScopedEnv;

// Owns `dir_`, made before each test and removed with its contents after it.
class Installed : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into this array, so it can't be a pointer to a literal.
    char templ[] = "/tmp/qel-plugins-XXXXXX";
    dir_ = ::mkdtemp(templ);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Creates the parents, then sets the mode with chmod, so the umask has no say in it. By default
  // the file is executable, which is what `discover` counts.
  fs::path file(const fs::path& relative, mode_t mode = 0755, std::string_view text = "#!/bin/sh\n") {
    const fs::path path = dir_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }
  // `versioned("source", "postgres", "1.0.0")` makes `source/postgres/1.0.0/qel-source-postgres`.
  fs::path versioned(std::string_view kind, std::string_view name, std::string_view version) {
    return file(fs::path(kind) / name / version / fmt::format("qel-{}-{}", kind, name));
  }

  // One line per plugin, such as `source postgres 0.9.0`, with `-` as the version of a flat
  // executable.
  static std::vector<std::string> summary(const std::vector<InstalledPlugin>& list) {
    std::vector<std::string> out;
    for (const auto& p : list)
      out.push_back(fmt::format("{} {} {}", p.kind.word(), p.name, p.version ? p.version->to_string() : "-"));
    return out;
  }
  // The result of parsing is dereferenced unchecked, so the text must be a valid version; the same
  // goes for `req` below.
  static semver::Version v(std::string_view text) { return *semver::Version::parse(text); }
  static semver::Requirement req(std::string_view text) { return *semver::Requirement::parse(text); }

  fs::path dir_;
};

TEST_F(Installed, DirectoriesFollowTheEnvironment) {
  {
    ScopedEnv plugins("QEL_PLUGINS_DIR", "/opt/qel-plugins");
    EXPECT_EQ(*plugins_dir(fs::path("/p")), fs::path("/opt/qel-plugins"));
    EXPECT_EQ(*plugins_dir(std::nullopt), fs::path("/opt/qel-plugins"));
    EXPECT_EQ(*cache_dir(), fs::path("/opt/qel-plugins"));
  }
  // An empty value counts as unset, so from here on the project or the home decides.
  ScopedEnv plugins("QEL_PLUGINS_DIR", "");
  {
    ScopedEnv home("HOME", "/home/ann");
    EXPECT_EQ(*plugins_dir(fs::path("/p")), fs::path("/p/qel_deps/plugins"));
    EXPECT_EQ(*plugins_dir(std::nullopt), fs::path("/home/ann/.qel/plugins"));
    EXPECT_EQ(*cache_dir(), fs::path("/home/ann/.qel/plugins"));
  }
  // Called with the inputs given, because a real process without HOME may still find a home in the
  // user database.
  EXPECT_EQ(detail::cache_dir(nullptr, std::nullopt).error().message,
            "no home directory for the shared plugin cache: set HOME, or QEL_PLUGINS_DIR to the plugins directory");
  EXPECT_EQ(*detail::cache_dir("", std::string("/h")), fs::path("/h/.qel/plugins"));
  // The explicit directory is enough; the missing home isn't an error then.
  EXPECT_EQ(*detail::cache_dir("/p", std::nullopt), fs::path("/p"));
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv home("HOME", value);
    // Falls back to the user database; the test user may or may not have a
    // home there, but never a relative directory.
    auto cache = cache_dir();
    if (cache) EXPECT_TRUE(cache->is_absolute()) << *cache;
    else EXPECT_EQ(cache.error().message,
                   "no home directory for the shared plugin cache: set HOME, or QEL_PLUGINS_DIR to the plugins directory");
  }
}

TEST_F(Installed, DiscoverListsFlatThenVersionedInOrder) {
  file("qel-source-postgres");
  file("qel-sources-mysql");      // plural kind word in a flat name
  file("qel-format-csv", 0644);   // not executable
  fs::create_directories(dir_ / "qel-format-xlsx");  // a directory
  fs::create_symlink(dir_ / "missing", dir_ / "qel-format-dangling");
  // A link to a regular executable counts and is listed under its own name, not that of the file
  // it leads to.
  fs::create_symlink(dir_ / "qel-source-postgres", dir_ / "qel-source-linked");
  // Executable, but its name isn't accepted as a plugin's.
  file("qel-format-csv.old");
  file("README");
  versioned("source", "postgres", "1.0.0");
  versioned("source", "postgres", "1.0.0-beta.1");
  versioned("source", "postgres", "0.9.0");
  file("source/postgres/1.1.0/qel-source-postgres", 0644);  // not executable
  fs::create_directories(dir_ / "source/postgres/2.0.0");  // no executable
  // This folder and `1.3` below hold executables but are missing from the result, as their names
  // don't parse as versions.
  versioned("source", "postgres", "v1.2.0");
  versioned("source", "postgres", "1.3");
  versioned("destination", "sftp", "0.1.0");
  versioned("format", "csv", "2.0.0");
  versioned("sources", "oracle", "1.0.0");  // plural kind directory: not scanned
  file("format/stray");  // a file where a name directory goes

  // Flat names come in byte order: `qel-source-` sorts before `qel-sources-` because a hyphen is
  // lower than `s`. The versions follow version order, so 1.0.0-beta.1 precedes 1.0.0, although as
  // text the shorter name would come first.
  EXPECT_EQ(summary(discover(dir_)), (std::vector<std::string>{
                                         "source linked -",
                                         "source postgres -",
                                         "source mysql -",
                                         "source postgres 0.9.0",
                                         "source postgres 1.0.0-beta.1",
                                         "source postgres 1.0.0",
                                         "format csv 2.0.0",
                                         "destination sftp 0.1.0",
                                     }));
  EXPECT_EQ(discover(dir_)[0].path, dir_ / "qel-source-linked");
  // Index 5 follows three flat entries, 0.9.0 and 1.0.0-beta.1.
  EXPECT_EQ(discover(dir_)[5].path, dir_ / "source/postgres/1.0.0/qel-source-postgres");
  EXPECT_TRUE(discover(dir_ / "nowhere").empty());
}

TEST_F(Installed, FindPrefersThePinThenTheBestStableThenFlat) {
  // One directory layout and query with the expected choice. An absent `requirement` or `pin` is
  // passed on to `find` as absent.
  struct Case {
    std::string_view name;
    std::vector<std::string_view> versions;
    bool flat;
    std::optional<std::string_view> requirement;
    std::optional<std::string_view> pin;
    std::string_view want;  // version, "flat" or "none"
  };
  // A pin needs an equal version, so 1.2.0+b1 doesn't serve for 1.2.0. Without a pin a stable
  // version wins over a higher pre-release: 0.9.0 over 1.0.0-rc.1. If only pre-releases fit, the
  // highest is taken, here 1.1.0-beta.2.
  const Case cases[] = {
      {"pin installed", {"1.2.0", "1.3.0"}, true, "^1", "1.2.0", "1.2.0"},
      {"pin missing, flat stands in", {"1.3.0"}, true, "^1", "1.2.0", "flat"},
      {"pin missing, nothing else", {"1.3.0"}, false, "^1", "1.2.0", "none"},
      {"pin with build metadata must match it", {"1.2.0+b1"}, false, std::nullopt, "1.2.0", "none"},
      {"highest matching", {"1.0.0", "1.4.0", "2.0.0"}, false, "^1.0", std::nullopt, "1.4.0"},
      {"pre-releases only", {"1.0.0-rc.1", "1.1.0-beta.2"}, false, "^1.0", std::nullopt, "1.1.0-beta.2"},
      {"pre-release outside the requirement", {"2.0.0-alpha"}, true, "^1.0", std::nullopt, "flat"},
      {"pre-release outside, no flat", {"2.0.0-alpha"}, false, "^1.0", std::nullopt, "none"},
      {"no requirement: stable first", {"0.9.0", "1.0.0-rc.1"}, false, std::nullopt, std::nullopt, "0.9.0"},
      {"only flat", {}, true, "^1", std::nullopt, "flat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case with an empty directory, so installs from the case before can't be picked.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (auto version : c.versions) versioned("source", "postgres", version);
    if (c.flat) file("qel-source-postgres");
    // Would satisfy the pin 1.2.0 in the cases where that version is missing, if `find` didn't
    // compare kinds.
    versioned("format", "postgres", "1.2.0");  // same name, other kind

    std::optional<semver::Requirement> requirement;
    if (c.requirement) requirement = req(*c.requirement);
    std::optional<semver::Version> pin;
    if (c.pin) pin = v(*c.pin);
    auto found = find(dir_, Kind::Source, "postgres", requirement, pin);
    if (c.want == "none") {
      EXPECT_FALSE(found);
      continue;
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(found->plugin.kind, Kind::Source);
    if (c.want == "flat") {
      EXPECT_FALSE(found->plugin.version);
      EXPECT_EQ(found->plugin.path, dir_ / "qel-source-postgres");
    } else {
      EXPECT_EQ(found->plugin.version, v(c.want));
    }
    // A warning belongs only to a flat executable standing in for a pin; a flat one chosen without
    // a pin comes without it.
    EXPECT_EQ(found->warning.has_value(), c.pin && c.want == "flat");
  }
}

TEST_F(Installed, FindWarnsWhenAFlatExecutableStandsInForAPin) {
  versioned("source", "postgres", "1.3.0");
  const auto flat = file("qel-source-postgres");
  // The installed 1.3.0 is passed over: another version never replaces the pinned one, only the
  // flat executable does.
  auto found = find(dir_, Kind::Source, "postgres", std::nullopt, v("1.2.0"));
  ASSERT_TRUE(found && found->warning);
  EXPECT_EQ(*found->warning, fmt::format("source `postgres` is pinned to 1.2.0, which isn't installed; "
                                         "using the unversioned executable {} instead",
                                         flat.string()));
}

TEST_F(Installed, FindComparesNamesExactly) {
  file("qel-source-postgres");
  // Names differ in case only, and that is enough for no match; the next line has the right name
  // but the wrong kind.
  EXPECT_FALSE(find(dir_, Kind::Source, "Postgres", std::nullopt, std::nullopt));
  EXPECT_FALSE(find(dir_, Kind::Format, "postgres", std::nullopt, std::nullopt));
}

// The shared cache's first install makes ~/.qel, which later holds
// profiles.yml: private, whatever the umask; folders elsewhere are left to it.
TEST_F(Installed, AHomeQelMadeByAnInstallIsPrivate) {
  // `create_dirs` treats `.qel` specially only below the home directory, so HOME has to be the
  // test directory.
  ScopedEnv home("HOME", dir_.c_str());
  // A fixed umask makes the other folders' mode predictable: 0777 without 022 is 0755.
  const mode_t old = ::umask(022);
  const auto source = file("built/qel-source-pg");
  // EXPECT and not ASSERT here and on the next line: a failed ASSERT would leave the test before
  // the umask is put back.
  EXPECT_TRUE(link_or_copy(source, dir_ / ".qel/plugins/source/pg/1.0.0/qel-source-pg"));
  EXPECT_TRUE(create_dirs(dir_ / "project/qel_deps/plugins"));
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / ".qel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir_ / ".qel/plugins").c_str(), &st), 0);
  // Only `.qel` itself is made with 0700; the folders below it get the usual mode.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((dir_ / "project").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(Installed, LinkOrCopyPlacesAndReplaces) {
  // 0700 differs from the 0755 given to a copy, so the mode at the target shows which way was
  // taken.
  const auto source = file("cache/qel-source-pg", 0700, "new");
  const auto target = dir_ / "project/qel_deps/plugins/source/pg/1.0.0/qel-source-pg";
  ASSERT_TRUE(link_or_copy(source, target));
  struct stat a {}, b {};
  ::stat(source.c_str(), &a);
  ::stat(target.c_str(), &b);
  EXPECT_EQ(a.st_ino, b.st_ino);  // linked: the source's mode is kept
  EXPECT_EQ(b.st_mode & 0777, 0700u);

  const auto old = file("project/qel_deps/plugins/qel-source-old", 0755, "old");
  // This time the target exists already and must end up with the new contents.
  ASSERT_TRUE(link_or_copy(source, old));
  std::ifstream in(old);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
  // No temporary left beside the target.
  for (const auto& entry : fs::directory_iterator(old.parent_path()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

TEST_F(Installed, LinkOrCopyCopiesAcrossFileSystemsWithMode0755) {
  // /dev/shm is a separate tmpfs where one exists, so the link fails.
  char templ[] = "/dev/shm/qel-plugins-XXXXXX";
  // The array then holds the real directory name, which the next line reads.
  if (::mkdtemp(templ) == nullptr) GTEST_SKIP() << "no /dev/shm";
  const fs::path other = templ;
  const auto source = file("cache/qel-format-csv", 0700, "binary");
  const auto target = other / "plugins/qel-format-csv";
  auto placed = link_or_copy(source, target);
  struct stat b {};
  ::stat(target.c_str(), &b);
  // Removed before the assertions, so a failing one doesn't leave the directory behind. The
  // fixture cleans up `dir_` only.
  fs::remove_all(other);
  ASSERT_TRUE(placed) << placed.error().message;
  EXPECT_EQ(b.st_mode & 0777, 0755u);
}

TEST_F(Installed, AFailedCopyKeepsTheWorkingPlugin) {
  const auto target = file("plugins/qel-format-csv", 0755, "working");
  // With no source both the link and the copy fail, before the rename that would touch the target.
  auto placed = link_or_copy(dir_ / "cache/missing", target);
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error().message,
            fmt::format("can't copy {} to {}: No such file or directory", (dir_ / "cache/missing").string(),
                        target.string()));
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "working");
  // One entry left means that the target is alone and the temporary file is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(Installed, LinkOrCopyReportsAParentItCantCreate) {
  const auto blocker = file("blocker");
  // `blocker` is a regular file, so no folder can be made below it and the call fails before it
  // tries to link. The message names the parent folder, not the target.
  auto placed = link_or_copy(blocker, dir_ / "blocker/sub/qel-format-csv");
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error().message, fmt::format("can't create {}: Not a directory", (dir_ / "blocker/sub").string()));
}

}  // namespace
}  // namespace qel_core::plugins
