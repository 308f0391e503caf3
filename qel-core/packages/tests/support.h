#pragma once
// A scratch directory per test, and real git repositories made in it.

#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qel_core::packages::testing {

namespace fs = std::filesystem;

class Scratch : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qel_packages_test_XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    root_ = dir_ / "project";
    fs::create_directories(root_);
  }
  void TearDown() override {
    // Tests leave read-only trees behind on purpose.
    std::system(fmt::format("chmod -R u+rwx '{}' 2>/dev/null", dir_.string()).c_str());
    fs::remove_all(dir_);
  }

  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  /// Runs a shell command line in `cwd` (test set-up only); its trimmed output.
  static std::string sh(const fs::path& cwd, const std::string& command) {
    const std::string line = fmt::format("cd '{}' && {} 2>&1", cwd.string(), command);
    FILE* p = ::popen(line.c_str(), "r");
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    const int status = ::pclose(p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << line << "\n" << out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }

  /// A git repository under the scratch directory holding a package named
  /// `name` with one macro file; returns its file:// URL.
  std::string make_repo(const std::string& repo, const std::string& name) {
    const fs::path dir = dir_ / "repos" / repo;
    write(dir / "qel_package.yml", fmt::format("name: {}\n", name));
    write(dir / "macros" / "m.sql", "{% macro hello() %}hi{% endmacro %}\n");
    sh(dir, "git init --quiet -b main . && git config user.email t@example.com && git config user.name t && "
            "git add -A && git commit --quiet -m one");
    return "file://" + dir.string();
  }
  /// Commits the current tree of `repo` (after the test changed it).
  std::string commit(const std::string& repo, const std::string& message) {
    const fs::path dir = dir_ / "repos" / repo;
    sh(dir, fmt::format("git add -A && git commit --quiet -m '{}'", message));
    return sh(dir, "git rev-parse HEAD");
  }
  std::string tag(const std::string& repo, const std::string& name) {
    const fs::path dir = dir_ / "repos" / repo;
    sh(dir, fmt::format("git tag -f {}", name));
    return sh(dir, "git rev-parse HEAD");
  }
  fs::path repo_dir(const std::string& repo) const { return dir_ / "repos" / repo; }

  fs::path dir_;
  fs::path root_;
};

}  // namespace qel_core::packages::testing
