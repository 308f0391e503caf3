/*
 * Runs a command without a shell and returns what it printed, provided it exited with status 0.
 * The child writes into a pipe, which the parent drains to its end before reaping the child;
 * waiting first could hang both once the pipe is full.
 */
#include "plugins/destination-object-store/program_output.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace qel_destination_object_store {

result::Result<std::string> program_output(const std::vector<std::string>& argv) {
  int out[2];
  // With O_CLOEXEC neither pipe end leaks into the child; the dup2 action below makes the one copy
  // that survives the exec.
  if (::pipe2(out, O_CLOEXEC) != 0) return result::fail("can't run `{}`: {}", argv[0], std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  // The parent must close its write end before it reads, or the read loop would never see end of
  // file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // posix_spawnp returns the error number itself, so errno isn't consulted here.
  if (spawned != 0) {
    ::close(out[0]);
    return result::fail("can't run `{}`: {}", argv[0], std::strerror(spawned));
  }
  std::string output;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) return result::fail("the command was killed");
  if (WEXITSTATUS(status) != 0) return result::fail("the command exited with status {}", WEXITSTATUS(status));
  return output;
}

}  // namespace qel_destination_object_store
