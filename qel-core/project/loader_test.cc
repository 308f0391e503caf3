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

}  // namespace
}  // namespace qel_core::project
