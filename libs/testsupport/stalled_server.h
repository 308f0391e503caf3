#pragma once
// Test helpers for servers that stop answering: the server process that
// holds a file open (the one writing an upload), stopped with SIGSTOP for
// a scope, and a bounded wait for a state to come.
//
//   ASSERT_TRUE(testsupport::wait_until([&] { return fs::file_size(path) > 0; }));
//   testsupport::Stopped stall(*testsupport::holder_of(path));   // SIGCONT when it ends

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

namespace testsupport {

/// The process (not ours) with `path` open, found through /proc.
inline std::optional<pid_t> holder_of(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const auto wanted = fs::weakly_canonical(path, ec);
  for (const auto& process : fs::directory_iterator("/proc", ec)) {
    const std::string name = process.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fd_ec;
    for (const auto& fd : fs::directory_iterator(process.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      if (fs::read_symlink(fd.path(), link_ec) == wanted) return static_cast<pid_t>(std::atoi(name.c_str()));
    }
  }
  return std::nullopt;
}

/// Polls `ready` until it holds or `limit` passes; whether it held.
template <class F>
bool wait_until(F&& ready, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

/// A process stopped with SIGSTOP until the scope ends.
class Stopped {
 public:
  explicit Stopped(pid_t pid) : pid_(pid) { ::kill(pid_, SIGSTOP); }
  ~Stopped() { ::kill(pid_, SIGCONT); }
  Stopped(const Stopped&) = delete;
  Stopped& operator=(const Stopped&) = delete;

 private:
  pid_t pid_;
};

}  // namespace testsupport
