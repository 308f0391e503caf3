/*
 * Checks how the profiles directory is chosen and how `profiles.yml` is loaded, using real files
 * in temporary directories. The Locate tests set HOME and QEL_PROFILES_DIR through ScopedEnv,
 * since the result would otherwise depend on the environment of whoever runs them. Most loading
 * tests go through `load_text`, which writes the YAML, loads it and renders the diagnostics as
 * text without the temporary path, so that they can be compared exactly.
 */
#include "qel-core/profiles.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "testsupport/scoped_env.h"

namespace qel_core::profiles {
namespace {

namespace fs = std::filesystem;

// A temporary directory that removes itself.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "qel_profiles_XXXXXX").string();
    // mkdtemp overwrites the X's in place, so it needs a writable buffer; the name it returns
    // points into `pattern` and is copied into `path_` before that goes away.
    path_ = mkdtemp(pattern.data());
  }
  // Removes the whole tree, so paths into it must not be used after the object's scope ends.
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  // `rel` may contain subdirectories. The stream is a temporary, closed at the end of the
  // statement, so the text is on disk before the next call reads it.
  void write(const std::string& rel, const std::string& text) const {
    fs::create_directories((path_ / rel).parent_path());
    std::ofstream(path_ / rel) << text;
  }

 private:
  fs::path path_;
};

using testsupport::ScopedEnv;

// Climbs from the weakest rule to the strongest: home, project file, environment, explicit
// argument. Each block overrides the variable for itself, while `project` keeps the file written
// in the first block, so the later blocks show what beats it or loses to it.
TEST(Locate, FirstMatchWins) {
  TempDir project, home;
  ScopedEnv h("HOME", home.path().c_str());
  {
    ScopedEnv e("QEL_PROFILES_DIR", nullptr);
    auto l = locate(std::nullopt, project.path());
    EXPECT_EQ(l.dir, home.path() / ".qel");
    EXPECT_EQ(l.origin, "~/.qel");
    // An empty file is enough, because `locate` only asks whether a regular file is there and does
    // not read it.
    project.write("profiles.yml", "");
    l = locate(std::nullopt, project.path());
    EXPECT_EQ(l.dir, project.path());
    EXPECT_EQ(l.origin, "the project directory");
    EXPECT_EQ(locate(std::nullopt, std::nullopt).origin, "~/.qel");
  }
  {
    ScopedEnv e("QEL_PROFILES_DIR", "");  // empty counts as unset
    // With the variable empty, the search moves on to the project file instead of returning an
    // empty path.
    EXPECT_EQ(locate(std::nullopt, project.path()).origin, "the project directory");
  }
  {
    ScopedEnv e("QEL_PROFILES_DIR", "/env/dir");
    auto l = locate(std::nullopt, project.path());
    EXPECT_EQ(l.dir, "/env/dir");
    EXPECT_EQ(l.origin, "QEL_PROFILES_DIR");
    // The environment variable is still set here, so this also shows the argument beating it.
    l = locate(fs::path("/missing/cli"), project.path());  // not checked for existence
    EXPECT_EQ(l.dir, "/missing/cli");
    EXPECT_EQ(l.origin, "--profiles-dir");
    EXPECT_EQ(profiles_dir(std::nullopt), "/env/dir");
  }
}

TEST(Locate, ProfilesDirectoryNamedLikeTheFileDoesNotCount) {
  TempDir project, home;
  ScopedEnv h("HOME", home.path().c_str());
  ScopedEnv e("QEL_PROFILES_DIR", nullptr);
  // Creates a directory of that name, which exists but is not a regular file, so the search falls
  // through to home.
  fs::create_directories(project.path() / "profiles.yml");
  EXPECT_EQ(locate(std::nullopt, project.path()).origin, "~/.qel");
}

struct Loaded {
  Profiles profiles;
  std::vector<std::string> diags;  // text forms, push order
};

// The directory is gone when this returns; the result stays usable because it holds the loaded
// values and strings themselves and does not read the disk again.
Loaded load_text(const std::string& text) {
  TempDir dir;
  dir.write("profiles.yml", text);
  diag::Diagnostics diags;
  Loaded out{Profiles::load(dir.path(), "--profiles-dir", diags), {}};
  // Paths in the diagnostics carry the random directory name. Cutting it leaves "profiles.yml:2",
  // the same on each run.
  std::string prefix = dir.path().generic_string() + "/";
  for (const auto& d : diags.items) {
    std::string t = diag::to_text(d);
    if (auto at = t.find(prefix); at != std::string::npos) t.erase(at, prefix.size());
    out.diags.push_back(t);
  }
  return out;
}

TEST(Profiles, MissingFile) {
  TempDir dir;
  diag::Diagnostics diags;
  auto p = Profiles::load(dir.path(), "~/.qel", diags);
  EXPECT_FALSE(p.file);
  // The path is filled in even though nothing was read, while `file` stays none: that is how a
  // missing file differs from an empty or broken one.
  EXPECT_EQ(p.path, (dir.path() / "profiles.yml").generic_string());
  EXPECT_EQ(p.origin, "~/.qel");
  EXPECT_TRUE(diags.items.empty());
}

TEST(Profiles, Diagnostics) {
  struct Case {
    std::string name, text;
    std::vector<std::string> diags;
  };
  // Each row leaves both maps empty but the file present. The line points at the faulty item: in
  // "default target missing" it is 3, where `target` stands, and the names come out sorted as
  // `ci`, `dev` though the text has `dev` first. In "two targets without type" the default `prod`
  // does not exist either, but the missing types end the check first, so there are two errors and
  // not three.
  const Case cases[] = {
      {"empty", "", {}},
      {"null sections", "sources:\ndestinations: ~\n", {}},
      {"syntax", "sources: [\n",
       {"error[yaml-syntax]: profiles.yml:2: invalid YAML: end of sequence flow not found"}},
      {"top-level list", "- a\n",
       {"error[invalid-profiles]: profiles.yml: profiles.yml must be a map with `sources:` "
        "and/or `destinations:`"}},
      {"list section", "sources: [a]\n",
       {"error[invalid-profiles]: profiles.yml:1: `sources` must be a map of profile names"}},
      {"unknown section", "sources: {}\nprofiles:\n  x: 1\n",
       {"error[invalid-profiles]: profiles.yml:2: unknown profiles.yml section `profiles`; "
        "profiles go under `sources:` or `destinations:`"}},
      {"not a map", "sources:\n  wh: 3\n",
       {"error[invalid-profile]: profiles.yml:2: source profile `wh` must be a map with "
        "`target` and `targets`"}},
      {"outputs", "sources:\n  wh:\n    target: dev\n    outputs: {dev: {type: postgres}}\n",
       {"error[invalid-profile]: profiles.yml:2: source profile `wh` needs a `target` and a map "
        "of named `targets` (`outputs:` is now `targets:`)"}},
      {"default target missing",
       "destinations:\n  s3:\n    target: prod\n    targets:\n      dev: {type: s3}\n      ci: "
       "{type: s3}\n",
       {"error[invalid-profile]: profiles.yml:3: destination profile `s3` has target `prod`, "
        "which isn't one of its targets (`ci`, `dev`)"}},
      {"empty targets", "sources:\n  wh:\n    target: prod\n    targets: {}\n",
       {"error[invalid-profile]: profiles.yml:3: source profile `wh` has target `prod`, which "
        "isn't one of its targets ()"}},
      {"two targets without type",
       "sources:\n  wh:\n    target: prod\n    targets:\n      a: {host: x}\n      b: 5\n",
       {"error[invalid-profile]: profiles.yml:5: target `a` of source profile `wh` has no `type`",
        "error[invalid-profile]: profiles.yml:6: target `b` of source profile `wh` has no "
        "`type`"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = load_text(c.text);
    EXPECT_EQ(got.diags, c.diags);
    // Holds for the syntax error too, where a placeholder stands in for the file.
    EXPECT_TRUE(got.profiles.file);
    EXPECT_TRUE(got.profiles.sources.empty());
    EXPECT_TRUE(got.profiles.destinations.empty());
  }
}

TEST(Profiles, BrokenFileIsPresentAndEmpty) {
  auto got = load_text("sources: [\n");
  ASSERT_TRUE(got.profiles.file);
  // The text of a file that failed to parse is not kept; lookups on the result give none like
  // those of an empty file.
  EXPECT_EQ(got.profiles.file->text, "");
  EXPECT_TRUE(got.profiles.file->value.is_null());
  EXPECT_FALSE(got.profiles.target(Role::Source, "wh", std::nullopt));
}

TEST(Profiles, TargetsAndOptions) {
  auto got = load_text(R"(
sources:
  wh:
    target: dev
    targets:
      dev: {type: postgres, host: a, port: 5432, user: !env u}
      prod: {host: b, port: 1, type: postgres}
  bad: 1
destinations:
  share:
    target: prod
    owner: someone  # other keys are ignored
    targets:
      prod:
        <<: {type: sftp, host: h}
        path: /out
)");
  // `bad` is dropped alone: `wh` beside it in the same section stays available to the lookups
  // below.
  ASSERT_EQ(got.diags.size(), 1u);  // only `bad`
  auto dev = got.profiles.target(Role::Source, "wh", std::nullopt);
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->first, "dev");
  EXPECT_EQ(dev->second->type, "postgres");
  // `type` stood first: the last option takes its place; the tagged user converts too.
  EXPECT_EQ(dev->second->options.dump(), R"({"user":"u","host":"a","port":5432})");
  auto prod = got.profiles.target(Role::Source, "wh", "prod");
  ASSERT_TRUE(prod);
  // `type` stood last here, so removing it leaves the order of the others as written.
  EXPECT_EQ(prod->second->options.dump(), R"({"host":"b","port":1})");
  // An unknown target gives none even though the profile has a default.
  EXPECT_FALSE(got.profiles.target(Role::Source, "wh", "ci"));
  // The two roles are looked up separately; `wh` exists only as a source.
  EXPECT_FALSE(got.profiles.target(Role::Destination, "wh", std::nullopt));
  auto share = got.profiles.target(Role::Destination, "share", std::nullopt);
  ASSERT_TRUE(share);
  EXPECT_EQ(share->first, "prod");
  // `type` comes from the merged `<<` map and counts like a key written in the target itself, so
  // it is also taken out of the options below, while the merged `host` stays.
  EXPECT_EQ(share->second->type, "sftp");
  EXPECT_EQ(share->second->options.dump(), R"({"path":"/out","host":"h"})");
  // The built-in target is a constant of the header and does not depend on the loaded file.
  EXPECT_EQ(BUILTIN_LOCAL.type, "local");
  EXPECT_TRUE(BUILTIN_LOCAL.options.empty());
}

}  // namespace
}  // namespace qel_core::profiles
