/*
 * Starts git as a child process, collects its two output streams and turns the way it ended into a
 * value or a message. run() does the process work: pipes, spawn, a poll loop that drains both
 * streams, then the wait for the exit status. git() checks the working directory before it and
 * reads the status after it, and calls run() a second time when a failure left no text to report.
 */
#include "qel-core/packages/git.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "utf8/utf8.h"

#include "qel-core/diag.h"

extern char** environ;

namespace qel_core::packages {

namespace {

struct Finished {
  int status = 0;
  std::string out;
  std::string err;
};

// Whitespace alone gives an empty string, which git() relies on to tell a silent failure from an
// explained one.
std::string trimmed(std::string text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

/// Runs git; the error is the spawn's errno.
tl::expected<Finished, int> run(const std::vector<std::string>& args,
                                const std::optional<std::filesystem::path>& working_directory) {
  std::array<int, 2> out{-1, -1};
  std::array<int, 2> err{-1, -1};
  // Close-on-exec keeps the pipe ends out of the child, apart from the copies dup2 makes below,
  // which don't inherit the flag.
  if (::pipe2(out.data(), O_CLOEXEC) != 0) return tl::unexpected(errno);
  if (::pipe2(err.data(), O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return tl::unexpected(e);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  if (working_directory) posix_spawn_file_actions_addchdir_np(&actions, working_directory->c_str());

  std::vector<char*> argv;
  std::string program = "git";
  argv.push_back(program.data());
  // The spawn wants mutable char pointers, so argv points into these copies; they must outlive the
  // call and not be resized once argv is filled.
  std::vector<std::string> copies = args;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  // git starts with no signal blocked, whatever this thread blocks (qel
  // leaves SIGINT and SIGTERM to a thread of their own).
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  const int spawned = ::posix_spawnp(&pid, "git", &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  // posix_spawnp returns its error code instead of setting errno.
  if (spawned != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return tl::unexpected(spawned);
  }

  // Both pipes at once: git can fill either while we wait on the other.
  Finished done;
  std::array<pollfd, 2> fds{pollfd{out[0], POLLIN, 0}, pollfd{err[0], POLLIN, 0}};
  std::array<std::string*, 2> sinks{&done.out, &done.err};
  int open = 2;
  char buffer[8192];
  // A pipe reports its end only when the last write end is closed, which is why the parent gave up
  // its own copies above. A finished stream gets fd -1, which poll skips, and `open` counts down
  // to 0 when both are done.
  while (open > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      ::close(fds[i].fd);
      fds[i].fd = -1;
      --open;
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  // The wait comes after the draining: a git blocked on a full pipe would never exit.
  while (::waitpid(pid, &done.status, 0) < 0 && errno == EINTR) {
  }
  return done;
}

// An exit code of 1 reads `exit status: 1`; a death by SIGKILL reads `signal: 9 (Killed)`.
std::string exit_wording(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {} ({})", WTERMSIG(status), ::strsignal(WTERMSIG(status)));
  return fmt::format("wait status: {}", status);
}

}  // namespace

result::Result<std::string> git(const std::vector<std::string>& args,
                                const std::optional<std::filesystem::path>& working_directory) {
  // A missing working directory fails the spawn as a missing git would.
  std::error_code ec;
  if (working_directory && !std::filesystem::is_directory(*working_directory, ec))
    return result::fail("can't run git in {}: it isn't a directory", working_directory->string());
  const auto done = run(args, working_directory);
  if (!done) {
    if (done.error() == ENOENT) return result::fail(std::string(kNoGit));
    return result::fail("can't run git: {}", std::strerror(done.error()));
  }
  if (WIFEXITED(done->status) && WEXITSTATUS(done->status) == 0) return trimmed(utf8::lossy(done->out));
  std::string detail = trimmed(utf8::lossy(done->err));
  if (detail.empty()) {
    // git that ends silently may be a stand-in that is no git at all.
    const auto version = run({"--version"}, std::nullopt);
    // `git diff --quiet` exits with 1 and prints nothing when there are differences; with a
    // working git this probe passes and the message ends in `exited with exit status: 1`.
    if (!version || !WIFEXITED(version->status) || WEXITSTATUS(version->status) != 0 ||
        trimmed(version->out).empty())
      return result::fail(std::string(kNoGit));
    detail = fmt::format("exited with {}", exit_wording(done->status));
  }
  return result::fail("git {}: {}", fmt::join(args, " "), detail);
}

}  // namespace qel_core::packages
