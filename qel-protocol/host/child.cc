#include "qel-protocol/host/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>

#include <fmt/core.h>

#include "qel-protocol/host/interrupt.h"

namespace qel_protocol::host {
namespace {

constexpr int kPipeBytes = 1 << 20;

tl::unexpected<result::Error> system_error(int error) { return result::fail(std::strerror(error)); }

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  return -1;
}

// What the child needs between its start and the program's: it runs on
// a stack of its own in our memory until `execve`, and writes `error` there
// when it can't get that far.
struct SpawnArgs {
  const char* path;
  char** argv;
  char** envp;
  const char* working_directory;  // null: ours
  int ends[3];                    // its standard input, output and error
  pid_t parent;
  int error = 0;
};

constexpr std::size_t kChildStackBytes = 64 * 1024;

// Runs in the child, in our memory, before the program starts: only system
// calls, nothing that takes a lock or allocates.
int start_child(void* raw) {
  auto& args = *static_cast<SpawnArgs*>(raw);
  const auto failed = [&] {
    args.error = errno;
    return 127;
  };
  // The plugin ends when qel does, even by SIGKILL: nobody would read what
  // it sends. The signal comes when the thread that started the child ends,
  // so a child must be started by a thread that outlives it (the main
  // thread does). A parent gone before the request took effect is caught by
  // asking who the parent is.
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) return failed();
  if (::getppid() != args.parent) {
    errno = ESRCH;
    return failed();
  }
  for (int i = 0; i < 3; ++i) {
    if (::dup2(args.ends[i], i) < 0) return failed();
  }
  if (args.working_directory != nullptr && ::chdir(args.working_directory) != 0) return failed();
  // SIGPIPE, which we ignore, at its default, and no handler of ours left
  // to run here once signals are let in; then none blocked, whatever the
  // calling thread had.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0) continue;
    if (signal == SIGPIPE || (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN))
      ::sigaction(signal, &fallback, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(args.path, args.argv, args.envp);
  return failed();
}

}  // namespace

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

result::Result<void> PipeSink::write(std::span<const std::byte> bytes) {
  return transfer(bytes, [this](std::span<const std::byte> rest) { return ::write(fd_, rest.data(), rest.size()); });
}

result::Result<void> PipeSink::write_mapped(std::span<const std::byte> bytes) {
  // The pipe takes references to the mapping's pages; the reader copies
  // straight out of them. Fewer bytes cross here, and the pipe's lock is
  // held for a moment instead of a copy, which the reader would wait for.
  return transfer(bytes, [this](std::span<const std::byte> rest) {
    if (!splice_refused_) {
      iovec piece{const_cast<std::byte*>(rest.data()), rest.size()};
      const ssize_t n = ::vmsplice(fd_, &piece, 1, stop_ ? SPLICE_F_NONBLOCK : 0);
      // A system without it (or a sandbox that forbids it) gets a copy.
      if (n >= 0 || (errno != ENOSYS && errno != EINVAL && errno != EPERM)) return n;
      splice_refused_ = true;
    }
    return ::write(fd_, rest.data(), rest.size());
  });
}

result::Result<void> PipeSink::transfer(std::span<const std::byte> bytes,
                                        const std::function<ssize_t(std::span<const std::byte>)>& put) {
  // A write to a pipe whose reader is gone raises SIGPIPE at the writing
  // thread; blocked here, it stays pending and is taken back below, so the
  // write comes back as EPIPE whatever the process does with the signal.
  sigset_t pipe_only, old_mask;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

  int error = 0;
  interrupted_ = false;
  while (!bytes.empty()) {
    const ssize_t n = put(bytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN && stop_) {
        if (stop_()) {
          interrupted_ = true;
          error = EAGAIN;
          break;
        }
        pollfd fds[2] = {{fd_, POLLOUT, 0}, {wake_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
          error = errno;
          break;
        }
        if (fds[1].revents & POLLIN) {
          std::uint64_t rings = 0;
          (void)!::read(wake_fd_, &rings, sizeof rings);
        }
        continue;
      }
      error = errno;
      break;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  if (error == EPIPE && !was_pending) {
    const timespec no_wait{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (error != 0) return system_error(error);
  return {};
}

void PipeSink::interrupt_on(int wake_fd, std::function<bool()> stop) {
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  wake_fd_ = wake_fd;
  stop_ = std::move(stop);
}

result::Result<ChildProcess> ChildProcess::spawn(const std::filesystem::path& path,
                                                 const std::vector<std::string>& env,
                                                 const std::optional<std::filesystem::path>& working_directory) {
  std::array<UniqueFd, 3> parent_ends, child_ends;  // stdin, stdout, stderr
  for (int i = 0; i < 3; ++i) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return system_error(errno);
    // Large results cross the output pipe; a bigger pipe means fewer trips
    // between the two processes. Where the system refuses, the default stays.
    ::fcntl(fds[0], F_SETPIPE_SZ, kPipeBytes);
    const bool child_reads = i == 0;
    child_ends[i] = UniqueFd(fds[child_reads ? 0 : 1]);
    parent_ends[i] = UniqueFd(fds[child_reads ? 1 : 0]);
  }

  // The child's ends become its 0, 1 and 2: none may sit there already,
  // or putting one in place would close another.
  for (auto& end : child_ends) {
    if (end.get() > STDERR_FILENO) continue;
    const int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return system_error(errno);
    end = UniqueFd(moved);
  }

  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};

  SpawnArgs args{path.c_str(), argv, envp.data(), working_directory ? working_directory->c_str() : nullptr,
                 {child_ends[0].get(), child_ends[1].get(), child_ends[2].get()}, ::getpid()};
  // No handler of ours may run in the child while it shares our memory: every
  // signal waits, here and in the child, until the child has its own.
  sigset_t all, old_mask;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old_mask);
  auto stack = std::make_unique<std::byte[]>(kChildStackBytes);
  const pid_t pid = ::clone(start_child, stack.get() + kChildStackBytes, CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
  const int clone_error = errno;
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (pid < 0) return system_error(clone_error);
  if (args.error != 0) {
    // The child ended without starting the program.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return system_error(args.error);
  }

  child_started(pid);
  ChildProcess child;
  child.pid_ = pid;
  child.pidfd_ = UniqueFd(open_pidfd(pid));
  child.stdin_ = std::move(parent_ends[0]);
  child.stdout_ = std::move(parent_ends[1]);
  child.stderr_ = std::move(parent_ends[2]);
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::move(o.pidfd_)),
      status_(o.status_),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)) {}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) kill_and_reap();
}

bool ChildProcess::try_wait() {
  if (status_) return true;
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (got != pid_) return false;
  child_reaped(pid_);
  status_ = status;
  return true;
}

bool ChildProcess::wait_exit(std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (try_wait()) return true;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    // Rounded up: cut down to whole milliseconds, the last wait would end
    // before the limit and the child be given up on early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (pidfd_.get() >= 0) {
      pollfd fd{pidfd_.get(), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 1'000'000)));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
    }
  }
}

void ChildProcess::kill_and_reap() {
  if (pid_ <= 0) return;
  if (!try_wait()) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    child_reaped(pid_);
    status_ = status;
  }
  pid_ = -1;
}

std::optional<std::string> ChildProcess::status_text() const {
  if (!status_) return std::nullopt;
  const int status = *status_;
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    const char* abbrev = sigabbrev_np(signal);
    std::string text = abbrev ? fmt::format("signal: {} (SIG{})", signal, abbrev) : fmt::format("signal: {}", signal);
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return fmt::format("wait status: {}", status);
}

}  // namespace qel_protocol::host
