#pragma once
// Helpers of the qel-cli tests: scratch directories, files, and the secret
// every test binary's masking knows about.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace qel_cli::testing_support {

/// A secret with characters JSON escapes, so masking that only looked at the
/// dumped line would miss it.
inline constexpr const char* kSecret = "pa\"ss\\word";

// Masking reads the environment once, at its first use; this runs before
// main, so before any of it.
inline const bool kSecretSet = ::setenv("QEL_SECRET_CLI_TEST", kSecret, 1) == 0;

/// A fresh, empty directory named for the running test.
inline std::filesystem::path scratch_dir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  auto dir = std::filesystem::path(::testing::TempDir()) / "qel-cli" /
             (std::string(info->test_suite_name()) + "." + info->name());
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
