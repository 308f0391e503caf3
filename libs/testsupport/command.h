#pragma once
// Test helper: runs a shell command (a reference reader, a fixture script)
// and collects what it prints on standard output.
//
//   auto run = testsupport::run_command("node oracle.mjs read out.parquet");
//   EXPECT_EQ(run.status, 0) << run.out;

#include <cstdio>
#include <string>

namespace testsupport {

struct CommandOutput {
  bool started = false;  // false when the shell couldn't be started
  std::string out;       // everything on standard output
  int status = -1;       // the wait status: 0 for a clean exit
};

inline CommandOutput run_command(const std::string& command) {
  CommandOutput result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  result.started = true;
  char chunk[65536];
  while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) result.out.append(chunk, n);
  result.status = ::pclose(pipe);
  return result;
}

}  // namespace testsupport
