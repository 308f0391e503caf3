/*
 * Gives tests a directory of their own for as long as a `TempDir` lives, with helpers to write and
 * read files below it, and finds test plugins under the build directory.
 */
#pragma once
// Test fixtures of the run engine: a project directory that removes itself,
// and the test plugins built beside the tests.

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

namespace qel_core::run::testing {

inline std::filesystem::path test_plugin(const std::string& name) {
  return std::filesystem::path(QEL_BINARY_DIR) / "test-plugins" / name;
}

class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    // The process id keeps parallel test processes apart, the counter the directories within one
    // process.
    path_ = std::filesystem::temp_directory_path() / fmt::format("qel-run-test-{}-{}", ::getpid(), counter++);
    // A process id can come round again, so leftovers under the same name are cleared first.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    // The overloads that take an error code don't throw on a file system error, which matters in a
    // destructor.
    std::error_code ignored;
    // Without owner rights on the directory, which a test may have taken away, its entries
    // couldn't be removed.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  // Two owners of one path would both remove it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  void write(const std::filesystem::path& rel, std::string_view text) const {
    std::filesystem::create_directories((path_ / rel).parent_path());
    std::ofstream(path_ / rel, std::ios::binary) << text;
  }
  // A missing file reads as an empty string, just like an empty one.
  std::string read(const std::filesystem::path& rel) const {
    std::ifstream in(path_ / rel, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::filesystem::path path_;
};

}  // namespace qel_core::run::testing
