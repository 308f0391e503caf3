#include "qel-core/project/loader.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace qel_core::project {
namespace {

namespace fs = std::filesystem;

const fs::path kProjects = fs::path(QEL_SOURCE_DIR) / "qel-core/tests/projects";

// What a load prints: the sorted diagnostics, then the project's JSON (null
// when there is none), with the fixture's own directory written as <root>.
std::string describe(const fs::path& root, const Loaded& loaded) {
  std::string out;
  for (const auto* d : loaded.diagnostics.sorted()) out += diag::to_text(*d) + "\n";
  out += "--- project\n";
  if (loaded.project) {
    auto json = to_json(*loaded.project);
    out += json ? json->dump(2) : "error: " + json.error().message;
  } else {
    out += "null";
  }
  out += "\n";
  const std::string prefix = root.generic_string();
  for (std::size_t at; (at = out.find(prefix)) != std::string::npos;)
    out.replace(at, prefix.size(), "<root>");
  return out;
}

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each folder under tests/projects is a project; expected.txt holds what
// loading it prints. QEL_UPDATE_EXPECTED=1 rewrites those files.
TEST(Load, FixtureProjects) {
  std::vector<fs::path> cases;
  for (const auto& e : fs::directory_iterator(kProjects))
    if (e.is_directory()) cases.push_back(e.path());
  std::sort(cases.begin(), cases.end());
  ASSERT_FALSE(cases.empty());
  const char* update = std::getenv("QEL_UPDATE_EXPECTED");
  for (const auto& root : cases) {
    SCOPED_TRACE(root.filename().string());
    LoadOptions options;
    options.profiles_dir = root;  // never the user's own ~/.qel
    std::string got = describe(root, load(root, options));
    if (update && std::string(update) == "1") std::ofstream(root / "expected.txt") << got;
    EXPECT_EQ(got, read(root / "expected.txt"));
  }
}

// The profile_refs project uses the source profiles wh (targets dev, prod)
// and alt (dev); broken is used but failed to load, so --target ignores it.
TEST(Load, TargetAgainstTheUsedProfiles) {
  const fs::path root = kProjects / "profile_refs";
  struct Case {
    const char* target;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"dev", {}},
      {"prod",
       {"warning[missing-target]: source profile `alt` has no `prod` target; its reports can't "
        "run with --target prod"}},
      {"qa",
       {"error[unknown-target]: target `qa` isn't defined by any referenced source profile "
        "(`alt`, `wh`)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    LoadOptions options;
    options.profiles_dir = root;
    options.target = c.target;
    auto loaded = load(root, options);
    std::vector<std::string> got;
    for (const auto& d : loaded.diagnostics.items)
      if (d.code == "missing-target" || d.code == "unknown-target") got.push_back(diag::to_text(d));
    EXPECT_EQ(got, c.want);
  }
}

// Without profiles.yml where it was looked for, a project that names no
// profile loads clean, and one that does gets a single diagnostic naming
// where it looked.
TEST(Load, ProfilesMissingOnlyWhenSomethingIsUsed) {
  const fs::path root = fs::path(QEL_BINARY_DIR) / "profiles_missing_project";
  fs::remove_all(root);
  fs::create_directories(root / "home");
  std::ofstream(root / "qel_project.yml") << "name: p\n";
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::unsetenv("QEL_PROFILES_DIR");
  auto codes = [&](const Loaded& l) {
    std::vector<std::string> out;
    for (const auto& d : l.diagnostics.items) out.push_back(diag::to_text(d));
    return out;
  };
  EXPECT_EQ(codes(load(root, {})), std::vector<std::string>{});

  std::ofstream(root / "qel_project.yml") << "name: p\ndefault_profile: wh\n";
  EXPECT_EQ(codes(load(root, {})),
            std::vector<std::string>{
                "error[profiles-missing]: the project references profiles, but no profiles.yml "
                "was found in the project directory or at " +
                (root / "home/.qel/profiles.yml").generic_string()});
  fs::remove_all(root);
}

}  // namespace
}  // namespace qel_core::project
