/*
 * Loads a scratch project and compares the messages of one diagnostic code, to tell an environment
 * variable that is empty from one that isn't set.
 */
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "qel-core/project/loader.h"

namespace qel_core::project {
namespace {

namespace fs = std::filesystem;

// Each call is a load of its own, so a change to the environment between two calls shows in the
// second result.
std::vector<std::string> messages(const fs::path& root, std::string_view code) {
  LoadOptions options;
  options.profiles_dir = root;
  std::vector<std::string> out;
  for (const auto& d : load(root, options).diagnostics.items)
    if (d.code == code) out.push_back(d.message);
  return out;
}

// An environment variable set to the empty text is set: only an unset one
// without a default is a problem.
TEST(TemplateChecks, EnvVarSetToTheEmptyTextCountsAsSet) {
  const fs::path root = fs::path(QEL_BINARY_DIR) / "template_checks_env";
  fs::remove_all(root);
  fs::create_directories(root / "reports");
  std::ofstream(root / "qel_project.yml") << "name: envcheck\n";
  // No YAML lists this file, so it becomes an unmanaged report, and the Binding made for that
  // report brings its text to the checks.
  std::ofstream(root / "reports/daily.sql") << "select '{{ env_var('QEL_TEMPLATE_CHECK_ENV') }}'\n";

  ::setenv("QEL_TEMPLATE_CHECK_ENV", "", 1);
  EXPECT_EQ(messages(root, "unset-env-var"), std::vector<std::string>{});
  ::unsetenv("QEL_TEMPLATE_CHECK_ENV");
  EXPECT_EQ(messages(root, "unset-env-var"),
            std::vector<std::string>{"`env_var('QEL_TEMPLATE_CHECK_ENV')`: environment variable "
                                     "`QEL_TEMPLATE_CHECK_ENV` is not set and no default is given"});
}

}  // namespace
}  // namespace qel_core::project
