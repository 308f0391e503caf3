#pragma once
// Test helper: a scratch directory for one test, removed with everything in
// it, and reading a whole file back.
//
//   testsupport::TempDir dir;
//   write(dir.file("out.csv"));
//   EXPECT_EQ(testsupport::read_file(dir.file("out.csv")), "...");
//   std::string input = dir.write("in.csv", "a,b\n");

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace testsupport {

class TempDir {
 public:
  TempDir() {
    static int counter = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("qel_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string file(std::string_view name) const { return (path_ / name).string(); }
  /// Writes `bytes` to the file `name` in the folder; returns its path.
  std::string write(std::string_view name, std::string_view bytes) const {
    const auto path = file(name);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace testsupport
