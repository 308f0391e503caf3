/*
 * Checks how a new connection profile gets into `profiles.yml`, first as text and then on disk.
 * `splice_profile` turns the old text into the new one or an error, so placement, refusals and
 * duplicates are compared as strings without a file. `add_profile` works on a path, and its tests
 * look at what is left there: values that load back unchanged, file modes, links, and an untouched
 * file after a refusal. The steps of the file-writing test build on each other's result.
 */
#include "qel-cli/init/profile_entry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qel-cli/tests/support.h"
#include "qel-core/diag.h"

namespace qel_cli::init {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

const Answers kAnswers = {{"host", "db.internal"}, {"port", "5432"}};

/// The lines `add_profile` writes for profile `p` (target dev, plugin postgres,
/// kAnswers).
std::string entry(std::string_view p) {
  // The port is in quotes because a bare 5432 would load as a number.
  return fmt::format(
      "  {}:\n    target: dev\n    targets:\n      dev:\n        type: postgres\n"
      "        host: db.internal\n        port: \"5432\"\n",
      p);
}

std::string splice(std::string_view text, Role role = Role::Source, std::string_view name = "new") {
  // A failed splice is recorded with its message and gives an empty string, so no missing value is
  // read and the caller's loop goes on to its next case.
  auto out = splice_profile(text, "profiles.yml", role, name, "dev", "postgres", kAnswers);
  EXPECT_TRUE(out) << out.error().message;
  return out ? *out : "";
}

TEST(AddProfile, SplicesIntoTheSection) {
  struct Case {
    const char* what;
    std::string before;
    std::string after;
  };
  const std::string old = entry("old");
  // An entry after other profiles gets one empty line before it, and empty lines that stood before
  // the next section stay below it: in the second case the two before `destinations:` are still
  // two, now under `new`. With no section yet, the two at the end of the text shrink to one before
  // the added header.
  const Case cases[] = {
      {"empty file", "", "sources:\n" + entry("new")},
      {"after the existing profile, before destinations",
       "sources:\n" + old + "\n\ndestinations:\n  out:\n    target: a\n",
       "sources:\n" + old + "\n" + entry("new") + "\n\ndestinations:\n  out:\n    target: a\n"},
      {"blank section: directly after the header", "sources:\ndestinations: {}\n",
       "sources:\n" + entry("new") + "destinations: {}\n"},
      {"blank lines of a blank section stay after the entry", "sources:\n\n\ndestinations: {}\n",
       "sources:\n" + entry("new") + "\n\ndestinations: {}\n"},
      {"no section: appended after one empty line", "destinations: {}\n\n\n",
       "destinations: {}\n\nsources:\n" + entry("new")},
      {"comments at the first column belong to the section",
       "sources:\n" + old + "# keep me\ndestinations: {}\n",
       "sources:\n" + old + "# keep me\n\n" + entry("new") + "destinations: {}\n"},
      {"CRLF read, LF written", "sources:\r\n  old:\r\n    target: dev\r\n",
       "sources:\n  old:\n    target: dev\n\n" + entry("new")},
      {"trailing spaces after the header", "sources:   \n", "sources:   \n" + entry("new")},
      {"no final line break", "sources:\n" + old.substr(0, old.size() - 1),
       "sources:\n" + old + "\n" + entry("new")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(splice(c.before), c.after);
  }
  // The role picks the section: `sources: {}` would be refused for a new source, but a destination
  // leaves that line alone and gets its own header at the end.
  EXPECT_EQ(splice("sources: {}\n", Role::Destination, "out"),
            "sources: {}\n\ndestinations:\n" + entry("out"));
}

TEST(AddProfile, RefusesSectionsItWouldDuplicate) {
  struct Case {
    const char* text;
    const char* line;
  };
  const Case cases[] = {
      {"sources: {}\n", "line 1 "},
      {"# profiles\nsources:  # mine\n  a:\n    target: x\n", "line 2 "},
      {"sources :\n  a:\n    target: x\n", "line 1 "},
      {"top:\n  x: 1\nsources: {a: {target: x}}\n", "line 3 "},
      {"sources:\n    a:\n      target: x\n", "line 2 "},
      {"sources:\n - a\n", "line 2 "},
      {"sources:\n  - a\n", "line 1 "},
      // Not YAML (a tab), so only the text is looked at.
      {"sources: []\n\tbroken: [\n", "line 1 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto out = splice_profile(c.text, "p.yml", Role::Source, "new", "dev", "postgres", {});
    ASSERT_FALSE(out) << *out;
    EXPECT_NE(out.error().message.find(c.line), std::string::npos) << out.error().message;
    EXPECT_TRUE(out.error().message.starts_with("can't add source profile `new` to p.yml: "))
        << out.error().message;
  }
}

TEST(AddProfile, DuplicateNamesPerRole) {
  const std::string text = "sources:\n" + entry("warehouse");
  const auto same = splice_profile(text, "p.yml", Role::Source, "warehouse", "dev", "postgres", {});
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().message, "source profile `warehouse` already exists in p.yml");
  // Names are unique within a role, so `warehouse` under `sources:` doesn't block one under
  // `destinations:`.
  EXPECT_TRUE(splice_profile(text, "p.yml", Role::Destination, "warehouse", "dev", "s3", {}));
  // Text that isn't YAML has no duplicate check, and is still extended.
  EXPECT_TRUE(splice_profile("sources:\n  a: [\n", "p.yml", Role::Source, "a", "dev", "x", {}));
}

TEST(AddProfile, ValuesReadBackAsTheSameText) {
  // Written bare, these would load as a number, a boolean, null or a nested mapping, or be cut
  // short at ` #`. The template has to come back unrendered.
  const Answers answers = {{"port", "5432"},          {"ssl", "true"},
                           {"schema", "null"},        {"password", "{{ env_var('PW') }}"},
                           {"note", "a: b #c"},       {"empty", ""},
                           {"quote", "say \"hi\" \\"}};
  const auto dir = scratch_dir();
  ASSERT_TRUE(add_profile(dir / "profiles.yml", Role::Source, "true", "5432", "postgres", answers));
  qel_core::diag::Diagnostics diags;
  const auto profiles = qel_core::profiles::Profiles::load(dir, "test", diags);
  ASSERT_TRUE(diags.items.empty()) << diags.items[0].message;
  // No target is asked for, so the entry's own `target:` decides. The profile name and the target
  // need quotes too, or `true` and `5432` would not be text.
  const auto found = profiles.target(Role::Source, "true", std::nullopt);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, "5432");
  EXPECT_EQ(found->second->type, "postgres");
  for (const auto& [field, value] : answers) {
    SCOPED_TRACE(field);
    ASSERT_TRUE(found->second->options.contains(field));
    EXPECT_EQ(found->second->options.at(field), value);
  }
}

TEST(AddProfile, WritesAFileOfItsOwnSafely) {
  const auto root = scratch_dir();
  // A new folder and file: private modes.
  const auto path = root / "home" / ".qel" / "profiles.yml";
  ASSERT_TRUE(add_profile(path, Role::Source, "a", "dev", "postgres", {}));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
  EXPECT_EQ(read_file(path), "sources:\n" + std::string("  a:\n    target: dev\n    targets:\n"
                                                          "      dev:\n        type: postgres\n"));

  // An existing mode is kept, and no temporary file is left.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(add_profile(path, Role::Destination, "b", "dev", "s3", {}));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640);
  // Two writes have gone through this folder by now, so a leftover from either would make the
  // count 2 or more.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);

  // A link is written through to its target and stays a link.
  const auto link = root / "linked.yml";
  fs::create_symlink(path, link);
  ASSERT_TRUE(add_profile(link, Role::Source, "c", "dev", "postgres", {}));
  // Renaming a new file over the link would replace the link itself and leave its target without
  // `c`, hence both checks.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_NE(read_file(path).find("  c:\n"), std::string::npos);

  // A duplicate leaves the file as it was.
  const auto before = read_file(path);
  EXPECT_FALSE(add_profile(path, Role::Source, "a", "dev", "postgres", {}));
  EXPECT_EQ(read_file(path), before);
}

TEST(AddProfile, AnUnreadableFileIsAnErrorNotAnEmptyOne) {
  if (::geteuid() == 0) {
    // Root reads any file; a folder in place of the file can't be read by anyone.
    const auto dir = scratch_dir();
    fs::create_directories(dir / "profiles.yml");
    const auto added = add_profile(dir / "profiles.yml", Role::Source, "a", "dev", "x", {});
    ASSERT_FALSE(added);
    EXPECT_TRUE(added.error().message.starts_with("can't read ")) << added.error().message;
    return;
  }
  const auto path = scratch_dir() / "profiles.yml";
  write_file(path, "sources:\n  keep: {}\n");
  // Mode 0200 lets the owner write but not read: code that took the failed read for an empty file
  // could go on and lose `keep`.
  ASSERT_EQ(::chmod(path.c_str(), 0200), 0);
  const auto added = add_profile(path, Role::Source, "a", "dev", "x", {});
  ASSERT_FALSE(added);
  EXPECT_TRUE(added.error().message.starts_with("can't read ")) << added.error().message;
}

}  // namespace
}  // namespace qel_cli::init
