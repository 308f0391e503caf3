#pragma once
// `qel` on a pseudo-terminal of its own, as a user at a terminal runs it:
// the test reads the screen, types at prompts, sends signals and looks at
// the terminal's settings after the program ends.
//
//   Terminal terminal(dir, env, {"init"});
//   terminal.answer("Source (number or name): ", "testsource\r");
//   EXPECT_EQ(terminal.finish(), 0) << terminal.screen();

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "qel-cli/tests/run_program.h"

namespace qel_cli::testing_support {

class Terminal {
 public:
  Terminal(const std::filesystem::path& cwd, const EnvChanges& env, const std::vector<std::string>& args) {
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
      ADD_FAILURE() << "no pseudo-terminal";
      return;
    }
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
    pid_ = ::fork();
    if (pid_ == 0) {
      // login_tty: a session of its own with the terminal as its controlling
      // one and standard streams, so Ctrl-C there reaches it as SIGINT.
      if (::login_tty(::dup(slave_)) != 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
      // A program started at a terminal gets the default actions, whatever
      // the test runner ignores (a job started in the background ignores
      // SIGINT and SIGQUIT, and qel keeps what it was started ignoring).
      for (const int signal : {SIGINT, SIGQUIT, SIGHUP}) ::signal(signal, SIG_DFL);
      for (const auto& [name, value] : env) {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
      }
      const std::string program = qel_program().string();
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~Terminal() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(master_);
    ::close(slave_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  /// Reads until the screen shows `text` (a minute at most).
  void wait_for(std::string_view text) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (screen_.find(text, seen_) == std::string::npos && std::chrono::steady_clock::now() < until) read_some(100);
    const auto at = screen_.find(text, seen_);
    ASSERT_NE(at, std::string::npos) << "no `" << text << "` on the screen:\n" << screen_;
    seen_ = at + text.size();
  }
  /// Types `keys` (a line ends with "\r", Ctrl-C is "\x03").
  void type(std::string_view keys) {
    ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  /// Waits for `text`, then types `keys`.
  void answer(std::string_view text, std::string_view keys) {
    wait_for(text);
    type(keys);
  }
  /// Sends `signal` to the program.
  void signal(int signal) const { ::kill(pid_, signal); }
  /// The program's process id; -1 once it has ended.
  pid_t pid() const { return pid_; }

  /// The exit status (128 + the signal that ended it), with the rest of the
  /// screen read; -1 when the program is still running after `limit`.
  int finish(std::chrono::milliseconds limit = std::chrono::minutes(1)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    pid_t done = 0;
    while ((done = ::waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until) read_some(20);
    if (done != pid_) return -1;
    pid_ = -1;
    while (read_some(0)) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  const std::string& screen() const { return screen_; }

  /// Whether the terminal echoes what is typed (as it did before the program).
  bool echoes() const {
    termios settings{};
    return ::tcgetattr(slave_, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
  }

 private:
  // Reads what is there within `wait_ms`; false when nothing came.
  bool read_some(int wait_ms) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return false;
    char buffer[4096];
    const auto n = ::read(master_, buffer, sizeof buffer);
    if (n <= 0) return false;
    screen_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  int master_ = -1;
  int slave_ = -1;
  pid_t pid_ = -1;
  std::string screen_;
  std::size_t seen_ = 0;
};

}  // namespace qel_cli::testing_support
