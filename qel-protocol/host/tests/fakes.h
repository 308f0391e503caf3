#pragma once
// Test support for the host: the fake plugins of this folder, started with a
// script of replies, Arrow payload files for them to send, and the check
// that no child process outlives a test.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "columnar/builder.h"
#include "columnar/ipc.h"
#include "qel-protocol/host/process.h"
#include "testsupport/scoped_env.h"

namespace qel_protocol::host::testing {

namespace fs = std::filesystem;

inline fs::path fake(const std::string& name) {
  return fs::path(QEL_SOURCE_DIR) / "qel-protocol/host/tests" / name;
}

/// The pids of this process's children: all that haven't been reaped, or
/// with `running`, only those that haven't exited either.
inline std::vector<int> children(bool running = false) {
  std::vector<int> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  const int self = ::getpid();
  while (dirent* entry = ::readdir(proc)) {
    const int pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    // Any process of the machine may exit between the listing and the read,
    // which then fails (ESRCH); a stream would throw, so read it plainly.
    const int fd = ::open(fmt::format("/proc/{}/stat", pid).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n <= 0) continue;
    const std::string text(buffer, static_cast<std::size_t>(n));
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == self && !(running && state == 'Z')) found.push_back(pid);
  }
  ::closedir(proc);
  return found;
}

/// Waits for `done`, looking every 10 ms, up to a limit far beyond what a
/// loaded machine needs; whether it came. Tests wait for the state they need
/// this way, not for a time that a busy machine may overrun.
inline bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

using testsupport::ScopedEnv;

/// One Int64 column "n" holding `first`, `first` + 1, ...
inline columnar::RecordBatch numbers(std::int64_t rows, std::int64_t first = 0, const std::string& column = "n") {
  columnar::Int64Builder values;
  for (std::int64_t i = 0; i < rows; ++i) values.append(first + i);
  auto schema = std::make_shared<columnar::Schema>(std::vector{columnar::field(column, columnar::int64())});
  return *columnar::RecordBatch::make(schema, rows, {values.finish()});
}

/// A temporary directory per test, fake plugins started in it with a
/// script, and the check that every child is gone at the end.
class FakePlugins : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/qel-host-XXXXXX";
    dir_ = ::mkdtemp(templ);
  }
  void TearDown() override {
    EXPECT_EQ(children(), std::vector<int>{}) << "a child process outlived the test";
    fs::remove_all(dir_);
  }

  /// Starts `program` with FAKE_SCRIPT and FAKE_RECORD set and completes the
  /// handshake; the first step of the script answers `hello`.
  HostResult<PluginProcess> start(const std::string& program, const Json& script, LogSink log = nullptr) {
    auto plugin = spawn(program, script, std::move(log));
    if (!plugin) return plugin;
    if (auto done = plugin->handshake(0, 0, std::chrono::seconds(10)); !done)
      return tl::unexpected(std::move(done.error()));
    return plugin;
  }
  HostResult<PluginProcess> spawn(const std::string& program, const Json& script, LogSink log = nullptr) {
    return PluginProcess::spawn_in(fake(program), std::move(log),
                                   {{"FAKE_SCRIPT", script.dump()}, {"FAKE_RECORD", record_path()}}, std::nullopt);
  }

  static Json hello(std::vector<std::string> capabilities = {}) {
    return {{"send", Json::array({{{"type", "hello"}, {"protocol_version", 0}, {"kind", "source"},
                                   {"name", "fake"}, {"version", "0.1.0"}, {"capabilities", capabilities}}})}};
  }
  static Json replies(std::vector<Json> messages) { return {{"send", messages}}; }

  /// Writes one Arrow payload file and returns the script item that sends it.
  std::string arrow(const columnar::RecordBatch& batch) {
    auto payload = columnar::ipc::write_stream(batch);
    const auto path = dir_ / fmt::format("batch{}.arrow", files_++);
    std::ofstream(path, std::ios::binary).write(payload->as_string_view().data(), payload->size());
    return "arrow:" + path.string();
  }

  std::string record_path() const { return (dir_ / "received").string(); }
  /// The frames the fake received: one line per frame.
  std::vector<std::string> received() const {
    std::ifstream in(record_path());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  fs::path dir_;
  int files_ = 0;
};

}  // namespace qel_protocol::host::testing
