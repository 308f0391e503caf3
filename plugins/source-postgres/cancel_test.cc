#include "plugins/source-postgres/cancel.h"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "plugins/source-postgres/tests/plugin_fixture.h"

namespace source_postgres::testing {
namespace {

using namespace std::chrono_literals;

// How long qel gives its plugins after SIGTERM before it kills them.
constexpr auto kGrace = 2s;

/// Waits (at most `limit`) until `done` says yes.
template <class Done>
bool wait_until(std::chrono::milliseconds limit, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class Interrupt : public PluginTest {
 protected:
  /// Starts `sql` on the plugin's session and waits until the server runs it.
  void start_on_server(PGconn* watcher, const std::string& sql, const std::string& tag) {
    child_->send(Request{Request::Execute{sql, std::nullopt}});
    ASSERT_TRUE(wait_until(30s, [&] { return running(watcher, tag) == "1"; })) << "the statement never ran";
  }
  std::string running(PGconn* watcher, const std::string& tag) {
    return scalar(watcher, "select count(*) from pg_stat_activity where pid <> pg_backend_pid() and query like '%" +
                               tag + "%'");
  }
};

TEST_F(Interrupt, AnEndingPluginCancelsTheStatementOnTheServer) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    start();
    open();
    auto watcher = direct();
    const std::string tag = "cancel_me_" + std::to_string(::getpid()) + "_" + std::to_string(signal);
    start_on_server(watcher.get(), "select pg_sleep(40)::text -- " + tag, tag);
    ::kill(child_->pid(), signal);
    EXPECT_EQ(child_->wait(), 128 + signal);
    // Gone from the server within the time qel waits for its plugins.
    EXPECT_TRUE(wait_until(kGrace, [&] { return running(watcher.get(), tag) == "0"; }))
        << "the statement still runs on the server";
  }
}

TEST_F(Interrupt, EndingWhileConnectingLeavesNothingInTheTemporaryFolder) {
  // The trusted roots of verify-ca went into a file of the temporary folder
  // that an ending plugin left behind. A server that accepts the connection
  // and never answers holds the plugin in its connect.
  const auto tmp = std::filesystem::temp_directory_path() / ("qel-pg-tmp-" + std::to_string(::getpid()));
  std::filesystem::create_directories(tmp);
  const char* old_tmp = std::getenv("TMPDIR");
  const std::string saved = old_tmp ? old_tmp : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);
  start();  // the plugin takes TMPDIR from here
  if (old_tmp) ::setenv("TMPDIR", saved.c_str(), 1);
  else ::unsetenv("TMPDIR");

  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::listen(silent, 4), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &size), 0);

  auto connection = server_.connection();
  connection["host"] = "127.0.0.1";
  connection["port"] = std::to_string(ntohs(address.sin_port));
  connection["sslmode"] = "verify-ca";
  connection["sslrootcert"] = server_.ca;
  child_->send(Request{Request::Open{connection, false}});
  pollfd arrived{silent, POLLIN, 0};
  ASSERT_EQ(::poll(&arrived, 1, 30'000), 1) << "the plugin never connected";
  ::kill(child_->pid(), SIGTERM);
  EXPECT_EQ(child_->wait(), 128 + SIGTERM);
  ::close(silent);
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
  std::filesystem::remove_all(tmp);
}

}  // namespace
}  // namespace source_postgres::testing
