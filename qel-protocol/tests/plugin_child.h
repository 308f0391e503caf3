#pragma once
// A plugin program started as a child process with its standard input,
// output and error on pipes, spoken to in frames. For tests and benchmarks
// only: the real host lives elsewhere.
//
//   PluginChild child(test_plugin("qel-source-testsource"));
//   child.send(msg::Request{msg::Request::Hello{0, 0, "test"}});
//   auto reply = child.reply();           // the next J frame as a Response
//   child.close_input();
//   EXPECT_EQ(child.wait(), 0);

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "columnar/batch.h"
#include "qel-protocol/frame.h"
#include "qel-protocol/io.h"
#include "qel-protocol/msg.h"

extern char** environ;

namespace qel_protocol::testing {

#ifdef QEL_BINARY_DIR
inline std::string test_plugin(const std::string& name) { return std::string(QEL_BINARY_DIR) + "/test-plugins/" + name; }
#endif

class PluginChild {
 public:
  explicit PluginChild(const std::string& path) {
    std::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
      throw std::runtime_error("pipe2 failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    // The plugin starts with the default actions of the signals tests send,
    // whatever the test runner ignores (a background job ignores SIGINT and
    // SIGQUIT, and plugins keep what they were started ignoring).
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal : {SIGINT, SIGQUIT, SIGTERM}) sigaddset(&defaults, signal);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    const int spawned = ::posix_spawn(&pid_, path.c_str(), &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) throw std::runtime_error("can't start " + path);
    to_child_ = in[1];
    from_child_ = out[0];
    errors_ = err[0];
    to_sink_ = std::make_unique<io::FdSink>(to_child_);
    writer_ = std::make_unique<io::BufferedWriter>(*to_sink_);
    from_source_ = std::make_unique<io::FdSource>(from_child_);
    reader_ = std::make_unique<io::BufferedReader>(*from_source_);
    stderr_reader_ = std::thread([this] {
      char buffer[4096];
      for (ssize_t n; (n = ::read(errors_, buffer, sizeof buffer)) > 0;) stderr_.append(buffer, static_cast<std::size_t>(n));
    });
  }

  PluginChild(const PluginChild&) = delete;
  PluginChild& operator=(const PluginChild&) = delete;

  ~PluginChild() {
    close_input();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    close_output();
  }

  void send(const msg::Request& request) { check(frame::write_json(*writer_, request)); }
  void send(const Json& message) { check(frame::write_json(*writer_, message)); }
  void send_batch(const columnar::RecordBatch& batch) {
    auto payload = frame::encode_batch(batch);
    check(payload.map([](const auto&) {}));
    check(frame::write_arrow(*writer_, payload->span()));
  }
  void send_raw(std::string_view bytes) { check(writer_->write(bytes).and_then([&] { return writer_->flush(); })); }

  tl::expected<frame::Frame, frame::FrameError> read() { return frame::read_frame(*reader_); }

  /// The next frame, which must be a J frame holding a Response.
  msg::Response reply() {
    auto next = read();
    if (!next) throw std::runtime_error("no reply: " + next.error().to_string());
    const auto* json = std::get_if<frame::Frame::Json>(&next->value);
    if (!json) throw std::runtime_error("expected a reply, got " + next->debug());
    auto response = msg::Response::from_json(json->value);
    if (!response) throw std::runtime_error("unreadable reply: " + response.error().message);
    return std::move(*response);
  }

  /// Stops reading the child's output: its next reply meets a closed pipe.
  void close_output() {
    reader_.reset();
    if (from_child_ >= 0) ::close(std::exchange(from_child_, -1));
  }

  void close_input() {
    if (to_child_ >= 0) ::close(std::exchange(to_child_, -1));
  }

  /// The child's process id, for signalling it; -1 once waited for.
  pid_t pid() const { return pid_; }

  /// The exit status, or 128 + the signal that ended the child.
  int wait() {
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      if (stderr_reader_.joinable()) stderr_reader_.join();
      ::close(errors_);
    }
    return status_;
  }

  /// Everything the child wrote to standard error; complete after `wait`.
  const std::string& stderr_text() const { return stderr_; }

 private:
  static void check(const result::Result<void>& done) {
    if (!done) throw std::runtime_error("write to the plugin failed: " + done.error().message);
  }

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  int errors_ = -1;
  int status_ = -1;
  std::unique_ptr<io::FdSink> to_sink_;
  std::unique_ptr<io::BufferedWriter> writer_;
  std::unique_ptr<io::FdSource> from_source_;
  std::unique_ptr<io::BufferedReader> reader_;
  std::string stderr_;
  std::thread stderr_reader_;
};

}  // namespace qel_protocol::testing
