#pragma once
// A child process started with three pipes, and the waits on its exit.
//
//   auto child = ChildProcess::spawn(path, env, std::nullopt);
//   ... write child->stdin_fd(), read child->stdout_fd() / stderr_fd() ...
//   child->wait_exit(std::chrono::seconds(5));   // blocks at most 5 s
//   child->kill_and_reap();
//
// The exit is awaited through a pidfd with poll, so a wait ends the moment
// the child does. Pipes are made close-on-exec, so the child inherits only its
// three standard streams. Single-threaded: one owner per child.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qel-protocol/io.h"
#include "result/result.h"

namespace qel_protocol::host {

/// Owns one file descriptor.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const noexcept { return fd_; }
  void reset(int fd = -1) noexcept;

 private:
  int fd_;
};

/// Writes a pipe it does not own. A reader that has gone away is the error
/// "Broken pipe": SIGPIPE is held blocked on the writing thread for the
/// write and a signal it raised is taken back, so the process's signal
/// dispositions are never touched.
///
/// With `interrupt_on`, a write that finds the pipe full waits for room or
/// for `wake_fd` to become readable, whichever comes first; when woken and
/// `stop()` says so, the write gives up and `interrupted()` is true. A child
/// that stops reading to write to us is noticed this way instead of both
/// sides blocking for ever.
class PipeSink : public io::ByteSink {
 public:
  explicit PipeSink(int fd) : fd_(fd) {}
  result::Result<void> write(std::span<const std::byte> bytes) override;
  result::Result<void> write_mapped(std::span<const std::byte> bytes) override;

  /// Makes the pipe non-blocking and the writes interruptible. `wake_fd` is
  /// borrowed; `stop` is called on the writing thread.
  void interrupt_on(int wake_fd, std::function<bool()> stop);
  /// Whether the last failed write gave up because `stop()` said so.
  bool interrupted() const { return interrupted_; }

 private:
  // Puts the bytes through `put` (a write of some of them, as ::write).
  result::Result<void> transfer(std::span<const std::byte> bytes,
                                const std::function<ssize_t(std::span<const std::byte>)>& put);

  int fd_;
  int wake_fd_ = -1;
  std::function<bool()> stop_;
  bool interrupted_ = false;
  bool splice_refused_ = false;
};

class ChildProcess {
 public:
  /// Starts `path` with no arguments, the environment `env` ("NAME=value"
  /// entries) and, when given, the working directory. Fails with the
  /// system's error text ("No such file or directory"). The child gets
  /// SIGTERM when the calling thread ends (the process killed included), so
  /// call it from a thread that outlives the child.
  [[nodiscard]] static result::Result<ChildProcess> spawn(const std::filesystem::path& path,
                                                         const std::vector<std::string>& env,
                                                         const std::optional<std::filesystem::path>& working_directory);

  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  /// Kills and reaps a child nobody waited for.
  ~ChildProcess();

  /// The process id.
  pid_t pid() const { return pid_; }

  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  /// True once the child has exited (and is reaped); asks without waiting.
  bool try_wait();
  /// Waits at most `limit` for the exit; true when it came.
  bool wait_exit(std::chrono::milliseconds limit);
  /// SIGKILL unless already reaped, then waits for the end.
  void kill_and_reap();
  /// The exit in the platform's words, once seen: "exit status: 3",
  /// "signal: 9 (SIGKILL)".
  std::optional<std::string> status_text() const;

 private:
  ChildProcess() = default;

  pid_t pid_ = -1;
  UniqueFd pidfd_;  // -1 where the kernel has no pidfd_open
  std::optional<int> status_;  // the wait status once reaped
  UniqueFd stdin_, stdout_, stderr_;
};

}  // namespace qel_protocol::host
