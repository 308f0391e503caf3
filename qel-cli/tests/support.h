#pragma once
// Helpers of the qel-cli tests: scratch directories, files, and the secret
// every test binary's masking knows about.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace qel_cli::testing_support {

/// A secret with characters JSON escapes, so masking that only looked at the
/// dumped line would miss it.
inline constexpr const char* kSecret = "pa\"ss\\word";

// Masking reads the environment once, at its first use; this runs before
// main, so before any of it.
inline const bool kSecretSet = ::setenv("QEL_SECRET_CLI_TEST", kSecret, 1) == 0;

/// This test process's own folder in the temporary directory, removed when
/// the process ends. Test runs side by side (parallel jobs, other checkouts
/// on the same machine) run the same tests at once, so a folder named for
/// the test alone would be shared by them.
class ScratchRoot {
 public:
  ScratchRoot() {
    auto pattern = (std::filesystem::path(::testing::TempDir()) / "qel-cli-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp: " + pattern);
    path_ = pattern;
  }
  ~ScratchRoot() {
    // A forked child that returns instead of exec'ing must not take the
    // parent's files with it.
    if (::getpid() != owner_) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchRoot(const ScratchRoot&) = delete;
  ScratchRoot& operator=(const ScratchRoot&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  pid_t owner_ = ::getpid();
};

/// A fresh, empty directory named for the running test.
inline std::filesystem::path scratch_dir() {
  static const ScratchRoot root;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  auto dir = root.path() / (std::string(info->test_suite_name()) + "." + info->name());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::size_t count_lines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace qel_cli::testing_support
