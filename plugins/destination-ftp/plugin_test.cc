// Drives the real `qel-destination-ftp` over pipes against the pyftpdlib
// and vsftpd servers of scripts/peers/ftp: plain FTP, explicit FTPS with
// its TLS 1.3 fallback, certificates, directory walks and failed uploads.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "plugins/destination-ftp/tests/ftpd.h"
#include "qel-protocol/tests/destination_child.h"
#include "testsupport/loopback.h"
#include "testsupport/scoped_env.h"
#include "testsupport/stalled_server.h"

namespace destination_ftp {
namespace {

namespace fs = std::filesystem;
using qel_protocol::Json;
using qel_protocol::testing::delivered;
using qel_protocol::testing::failed;
using qel_protocol::testing::failed_with;

// Reads in binary mode, so the comparison in stored() is byte for byte. A file that can't be
// opened reads as empty, which is why stored() checks for existence first.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the built plugin binary as a child process, so that binary has to be built before these
// tests run.
class Plugin : public qel_protocol::testing::DestinationChild {
 public:
  Plugin() : DestinationChild(std::string(QEL_BINARY_DIR) + "/plugins/destination-ftp/qel-destination-ftp") {}
};

/// A local file of `size` bytes and a folder named for the running test
/// on every server, so parallel tests don't meet. The test CA is trusted
/// through SSL_CERT_FILE, as a user would add a private CA.
class FtpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The process id keeps two runs of the same test apart; the name alone separates the tests
    // within one run.
    local_ = fs::temp_directory_path() / fmt::format("qel_ftp_{}_{}", ::getpid(), name_);
    fs::create_directories(local_);
    // 2097169 bytes: 512 blocks of 4096 and 17 more, so the upload takes many writes and ends in a
    // partial block.
    file_ = write_local("report.csv", 2 * 1024 * 1024 + 17);
  }
  void TearDown() override {
    fs::remove_all(local_);
    // "vsftpd13" needs no entry because its uploads land in the home of "vsftpd", and "wrongname"
    // gets none because its deliveries are all refused.
    for (const char* server : {"plain", "tls", "tls13", "selfsigned", "vsftpd"})
      fs::remove_all(fs::path(servers().home(server)) / name_);
  }

  static const ftpd::Servers& servers() { return ftpd::servers(); }
  std::string write_local(const std::string& name, std::size_t size) {
    std::string bytes(size, '\0');
    // The i / 4096 term shifts the pattern from block to block: block 0 starts with 'a', block 1
    // with 'v'. A block that is lost or swapped with its neighbour therefore shows in the
    // comparison.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    const auto path = (local_ / name).string();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // Remote paths start with the test's name, the folder that TearDown removes on the servers.
  std::string remote(const std::string& path) const { return name_ + "/" + path; }
  // Builds the address deliver() is expected to return; `path` has to come without its leading
  // slash, as deliver() drops it.
  std::string location(const std::string& server, const std::string& path) const {
    return fmt::format("ftp://{}@127.0.0.1:{}/{}", servers().connection(server)["username"].get<std::string>(),
                       ftpd::Servers::port(server), path);
  }
  /// Whether `path` on `server` holds exactly the local file.
  ::testing::AssertionResult stored(const std::string& server, const std::string& path) const {
    const auto there = fs::path(servers().home(server)) / path;
    if (!fs::exists(there)) return ::testing::AssertionFailure() << there << " is missing";
    // Compares with whatever file_ names now, so a test that uploads another file has to assign
    // file_ first.
    if (read_file(there.string()) != read_file(file_)) return ::testing::AssertionFailure() << there << " differs";
    return ::testing::AssertionSuccess();
  }

  /// Starts uploading a large local file (sparse: nothing to write here)
  /// to `server` and waits until part of it is there; returns its path on
  /// the server.
  std::string upload_under_way(Plugin& plugin, const std::string& server, const std::string& name) {
    const auto large = (local_ / "large.csv").string();
    // resize_file needs an existing file, so an empty one is made first and then stretched to 256
    // MiB. That is large enough for the tests to step in while the upload still runs.
    std::ofstream(large, std::ios::binary).close();
    fs::resize_file(large, 256u << 20);
    // Only starts the delivery; the caller has to collect the answer with plugin.reply().
    plugin.start_delivery(large, remote(name), servers().connection(server));
    const auto path = (fs::path(servers().home(server)) / remote(name)).string();
    EXPECT_TRUE(testsupport::wait_until([&] {
      std::error_code ec;
      // On an error file_size returns the largest value, which is above 0, so a file that isn't
      // there yet would pass without the check of `ec`.
      return fs::file_size(path, ec) > 0 && !ec;
    }));
    return path;
  }

  // As a member this is set before the test body runs, so it is in place before any Plugin is
  // made.
  testsupport::ScopedEnv trust_{"SSL_CERT_FILE", servers().ca.c_str()};
  std::string name_;
  fs::path local_;
  std::string file_;
};

TEST_F(FtpTest, AnswersHelloAndDescribe) {
  Plugin plugin;
  EXPECT_EQ(plugin.hello(), Json::parse(R"({"type":"hello","protocol_version":0,"kind":"destination",
      "name":"ftp","version":"0.0.1-alpha-6","capabilities":["validate"]})"));
  // Arrays compare in order, so this also pins the order of the fields, and that the default port
  // is a number while the default for `tls` is a string.
  EXPECT_EQ(plugin.request({{"type", "describe"}})["connection_fields"], Json::parse(R"json([
    {"name":"host","description":"FTP server","required":true,"secret":false},
    {"name":"port","description":"port","required":false,"secret":false,"default":21},
    {"name":"username","description":"user name","required":true,"secret":false},
    {"name":"password","description":"password","required":false,"secret":true},
    {"name":"tls","description":"none or explicit (FTPS)","required":false,"secret":false,"default":"none"}
  ])json"));
  plugin.finish();
}

TEST_F(FtpTest, PlainFtpInBothModesWalksTheDirectories) {
  Plugin plugin;
  // `passive` is tried absent, as a number, as a string and as a boolean. The paths cover a
  // leading slash, a doubled slash, and a directory that one case creates and the next one finds
  // in place.
  const struct {
    Json passive;  // null: absent
    std::string path;
  } cases[] = {
      {nullptr, remote("r.csv")},
      {0, "/" + remote("in/daily/r.csv")},
      {"no", remote("a//b/r.csv")},
      {false, remote("a/b/c/r.csv")},
      {true, remote("a/b/c/r.csv")},
  };
  for (const auto& c : cases) {
    // Names the case in each failure below, since all of them share the same two checks.
    SCOPED_TRACE(c.path + " passive " + c.passive.dump());
    Json connection = servers().connection("plain");
    if (!c.passive.is_null()) connection["passive"] = c.passive;
    connection["tls_accept_invalid_certs"] = true;  // means nothing without TLS
    // Only leading slashes go: the doubled one in "a//b/r.csv" stays in the reported address,
    // although the walk skips the empty piece.
    const auto path = c.path.substr(c.path.find_first_not_of('/'));
    EXPECT_TRUE(delivered(plugin.deliver(file_, c.path, connection), location("plain", path)));
    EXPECT_TRUE(stored("plain", path));
  }
  const std::string stderr_text = plugin.finish();
  EXPECT_NE(stderr_text.find(fmt::format("warning: the password for `{}` goes to 127.0.0.1:{} unencrypted",
                                         servers().user, ftpd::Servers::port("plain"))),
            std::string::npos)
      << stderr_text;
  // log_in() warns about certificates only under explicit TLS, so the setting above has to stay
  // silent here.
  EXPECT_EQ(stderr_text.find("certificate"), std::string::npos) << stderr_text;
  // The warning names the user; the password itself must never reach stderr.
  EXPECT_EQ(stderr_text.find(servers().password), std::string::npos) << stderr_text;
}

TEST_F(FtpTest, FailedUploadsRemoveOnlyWhatTheyCreated) {
  Plugin plugin;
  const Json connection = servers().connection("plain");
  // A refused STOR leaves the old file alone: nothing is deleted.
  EXPECT_TRUE(failed(plugin.deliver(file_, "locked/old.txt", connection),
                     "upload to locked/old.txt failed: 550 Not enough privileges. (the server stored nothing)"));
  // The old content proves that neither the refused upload nor the cleanup touched the file.
  EXPECT_EQ(read_file(servers().home("plain") + "/locked/old.txt"), "old\n");
  // A cut data connection leaves a partial file, which goes.
  for (bool passive : {true, false}) {
    // A copy, so that `connection` keeps its original mode for the deliveries after the loop.
    Json cut = connection;
    cut["passive"] = passive;
    EXPECT_TRUE(failed(plugin.deliver(file_, remote("cut.csv"), cut),
                       fmt::format("upload to {} failed: 426 Connection closed; transfer aborted. (the partial remote "
                                   "file was removed)",
                                   remote("cut.csv"))));
  }
  // Both modes used the same path, so one look after the loop covers the two.
  EXPECT_FALSE(fs::exists(servers().home("plain") + "/" + remote("cut.csv")));
  // Only the piece that failed is named.
  EXPECT_TRUE(failed(plugin.deliver(file_, "locked/sub/r.csv", connection),
                     "can't create directory `sub`: 550 Not enough privileges."));
  // The local file is opened only after the login and the walk, so this failure comes from a
  // delivery with a working session.
  const std::string missing = (local_ / "missing.csv").string();
  EXPECT_TRUE(failed(plugin.deliver(missing, remote("r.csv"), connection),
                     fmt::format("can't read {}: No such file or directory", missing)));
  plugin.finish();
}

TEST_F(FtpTest, ExplicitFtpsWithPyftpdlibAndVsftpd) {
  Plugin plugin;
  for (const char* server : {"tls", "vsftpd"}) {
    for (bool passive : {true, false}) {
      SCOPED_TRACE(fmt::format("{} passive {}", server, passive));
      Json connection = servers().connection(server);
      connection["passive"] = passive;
      // Each mode gets a directory of its own; otherwise the second could pass on the file the
      // first one left.
      const std::string path = remote(passive ? "p/r.csv" : "a/r.csv");
      EXPECT_TRUE(delivered(plugin.deliver(file_, path, connection), location(server, path)));
      EXPECT_TRUE(stored(server, path));
    }
  }
  const std::string stderr_text = plugin.finish();
  // Neither warning applies: the password travels encrypted and the certificate chain is checked.
  EXPECT_EQ(stderr_text.find("warning"), std::string::npos) << stderr_text;
}

TEST_F(FtpTest, FallsBackToTls13OnANewConnection) {
  // Servers that refuse TLS 1.2; vsftpd also wants the control
  // connection's session resumed on each data connection. Uploads of a
  // few MiB, several times over: a close that loses data shows here.
  file_ = write_local("big.csv", 3 * 1024 * 1024 + 5);
  // The file is 3145733 bytes, 5 past a whole number of MiB, so a lost tail shows as a difference.
  // It was assigned to file_ so that stored() compares with it.
  Plugin plugin;
  for (const char* server : {"tls13", "vsftpd13"}) {
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(fmt::format("{} round {}", server, round));
      Json connection = servers().connection(server);
      // Rounds 0 and 2 are passive, 1 and 3 active, so each mode runs twice on each server.
      connection["passive"] = round % 2 == 0;
      // A new name per round keeps an earlier upload from standing in for a failed one.
      const std::string path = remote(fmt::format("r{}.csv", round));
      EXPECT_TRUE(delivered(plugin.deliver(file_, path, connection), location(server, path)));
      // The two vsftpd servers share one home, while the address checked above still carries the
      // port of the server in use.
      EXPECT_TRUE(stored(server == std::string("tls13") ? "tls13" : "vsftpd", path));
    }
  }
  plugin.finish();
}

TEST_F(FtpTest, CertificateChecks) {
  Plugin plugin;
  // The text is that of the TLS 1.2 attempt: secure() tries TLS 1.3 as well, but when both
  // handshakes fail it reports the first error.
  const auto refused = [](const std::string& server, const std::string& why) {
    return fmt::format("127.0.0.1:{} didn't accept explicit FTPS (AUTH TLS): TLS handshake: certificate verify failed: {}",
                       ftpd::Servers::port(server), why);
  };
  EXPECT_TRUE(failed(plugin.deliver(file_, remote("r.csv"), servers().connection("selfsigned")),
                     refused("selfsigned", "self-signed certificate")));
  Json accept_any = servers().connection("selfsigned");
  // The setting is accepted as the string "yes" here and as a boolean further down.
  accept_any["tls_accept_invalid_certs"] = "yes";
  EXPECT_TRUE(delivered(plugin.deliver(file_, remote("r.csv"), accept_any), location("selfsigned", remote("r.csv"))));
  // A certificate for another name is refused however the chain looks.
  Json wrong = servers().connection("wrongname");
  EXPECT_TRUE(failed(plugin.deliver(file_, remote("r.csv"), wrong), refused("wrongname", "IP address mismatch")));
  // Accepting invalid certificates lifts the check of the chain, not that of the name, so the
  // answer has to stay the same.
  wrong["tls_accept_invalid_certs"] = true;
  EXPECT_TRUE(failed(plugin.deliver(file_, remote("r.csv"), wrong), refused("wrongname", "IP address mismatch")));
  const std::string stderr_text = plugin.finish();
  // log_in() prints this before the handshake, once the setting is on. The port ties the warning
  // to the self-signed server, as the wrong-name server gets one too.
  EXPECT_NE(stderr_text.find(fmt::format("warning: not checking the certificate chain of 127.0.0.1:{}",
                                         ftpd::Servers::port("selfsigned"))),
            std::string::npos)
      << stderr_text;
}

TEST_F(FtpTest, TlsAndLoginFailures) {
  Plugin plugin;
  const int port = ftpd::Servers::port("plain");
  Json connection = servers().connection("plain");
  connection["tls"] = "explicit";
  // This server doesn't know AUTH, so the second connection is refused as well and the first
  // refusal is the one reported.
  EXPECT_TRUE(failed(plugin.deliver(file_, "r.csv", connection),
                     fmt::format("127.0.0.1:{} didn't accept explicit FTPS (AUTH TLS): 500 Command \"AUTH\" not "
                                 "understood.",
                                 port)));
  // `tls` is compared exactly: a capital letter makes it as unknown as a mode that doesn't exist.
  for (const char* tls : {"Explicit", "implicit"}) {
    connection["tls"] = tls;
    EXPECT_TRUE(failed(plugin.deliver(file_, "r.csv", connection),
                       fmt::format("unknown `tls` `{}` (none or explicit)", tls)));
  }
  // Back to a valid mode, so that the password is the only thing left to fail.
  connection["tls"] = "none";
  connection["password"] = "wrong";
  EXPECT_TRUE(failed(plugin.deliver(file_, "r.csv", connection),
                     fmt::format("127.0.0.1:{} refused the credentials for `{}`: 530 Authentication failed.", port,
                                 servers().user)));
  // vsftpd refuses a plain-text login outright.
  Json plain_vsftpd = servers().connection("vsftpd");
  // Without the field, `tls` falls back to "none" and the login goes out in plain text.
  plain_vsftpd.erase("tls");
  // The expected text ends after the code 530, which leaves the server's own wording open.
  EXPECT_TRUE(failed_with(plugin.deliver(file_, "r.csv", plain_vsftpd),
                          fmt::format("127.0.0.1:{} refused the credentials for `{}`: 530 ",
                                      ftpd::Servers::port("vsftpd"), servers().vsftpd_user)));
  plugin.finish();
}

TEST_F(FtpTest, SettingAndConnectionErrors) {
  Plugin plugin;
  Json connection = servers().connection("plain");
  // A missing path is reported before the connection settings are even read.
  EXPECT_TRUE(failed(plugin.deliver(file_, std::nullopt, connection), "ftp needs `output.destination.path`"));
  // A command ends at the line break, so a path holding one could smuggle a second command, here a
  // DELE, onto the control connection. The message shows the character escaped and names the first
  // one found.
  EXPECT_TRUE(failed(plugin.deliver(file_, "a\r\nDELE x", connection),
                     "the remote path `a\\x0d\\x0aDELE x` holds a control character (\\x0d)"));
  // These two values go into the USER and PASS lines, where a line break would start another
  // command.
  for (const char* key : {"username", "password"}) {
    Json injected = connection;
    injected[key] = "x\r\nDELE y";
    EXPECT_TRUE(failed(plugin.deliver(file_, "r.csv", injected), fmt::format("`{}` holds a line break", key)));
  }
  for (const char* key : {"host", "username"}) {
    // A fresh copy each time, so that exactly one field is missing.
    Json without = connection;
    without.erase(key);
    EXPECT_TRUE(failed(plugin.deliver(file_, "r.csv", without),
                       fmt::format("the profile output needs a `{}` field", key)));
  }
  // The port may come as a string: "-1" is refused, while the real port written as a string works
  // just below.
  connection["port"] = "-1";
  EXPECT_TRUE(failed(plugin.deliver(file_, "r.csv", connection), "invalid `port` `-1`"));
  connection["port"] = std::to_string(ftpd::Servers::port("plain"));
  EXPECT_TRUE(delivered(plugin.deliver(file_, remote("r.csv"), connection), location("plain", remote("r.csv"))));

  // A port nobody listens on: bound but not listening, so that no one
  // else can take it while the test runs.
  const testsupport::LoopbackSocket probe(testsupport::LoopbackSocket::Bound);
  connection["port"] = probe.port();
  EXPECT_TRUE(failed(plugin.deliver(file_, "r.csv", connection),
                     fmt::format("can't connect to 127.0.0.1:{}: Connection refused", probe.port())));

  // Sent as a raw request, since the deliver() helper takes a single file. The connection still
  // names the dead port, so the answer also shows that the files are counted before anything
  // connects.
  EXPECT_TRUE(failed(plugin.request({{"type", "deliver"},
                                     {"files", {{{"local_path", file_}}, {{"local_path", file_}}}},
                                     {"connection", connection}}),
                     "this destination takes one file per delivery"));
  plugin.finish();
}

TEST_F(FtpTest, SilentServerTimesOut) {
  // The kernel completes the TCP handshake; no greeting ever comes.
  const testsupport::LoopbackSocket listener(testsupport::LoopbackSocket::Listening);
  Plugin plugin;
  Json connection = servers().connection("plain");
  connection["port"] = listener.port();
  // This test doesn't shorten the idle limit, and the expected text names the full 120 s. The
  // silence falls into the wait for the greeting, so it counts as a failure to connect.
  EXPECT_TRUE(failed(plugin.deliver(file_, "r.csv", connection),
                     fmt::format("can't connect to 127.0.0.1:{}: the server didn't answer within 120 s",
                                 listener.port())));
  plugin.finish();
}

TEST_F(FtpTest, AStalledServerFailsAfterOneLimitAndThePartialFileGoes) {
  // The suite's short stand-in for the 120 s limit.
  testsupport::ScopedEnv limit("QEL_TEST_IDLE_LIMIT_MS", "2000");
  for (const char* server : {"tls", "vsftpd"}) {
    SCOPED_TRACE(server);
    // Made after the limit is set, and anew for each server, because finish() ends it.
    Plugin plugin;
    const auto path = upload_under_way(plugin, server, "stall.csv");
    // Finds the server process that has the partial file open, which is the one serving this
    // session.
    const auto holder = testsupport::holder_of(path);
    // An ASSERT and not an EXPECT: the lines below dereference the holder.
    ASSERT_TRUE(holder) << "no server process holds " << path;
    // Taken before the server process is stopped, so the measured time covers the whole stall and
    // the cleanup.
    const auto started = std::chrono::steady_clock::now();
    {
      // This session's server process stops; the server still takes new
      // sessions, over which the partial file goes.
      testsupport::Stopped stall(*holder);
      EXPECT_TRUE(failed(plugin.reply(), fmt::format("upload to {} failed: the server didn't answer within 2 s (the "
                                                     "partial remote file was removed)",
                                                     remote("stall.csv"))));
      // One stall, one limit: no second wait for a reply or the DELE.
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(5000));
    }
    // The reply already claims the removal; this looks at the server's disk to confirm it.
    EXPECT_FALSE(fs::exists(path));
    plugin.finish();
  }
}

TEST_F(FtpTest, SigtermStopsTheUploadAndRemovesThePartialFile) {
  for (const char* server : {"plain", "vsftpd"}) {
    SCOPED_TRACE(server);
    Plugin plugin;
    const auto path = upload_under_way(plugin, server, "term.csv");
    // Taken just before the signal, so the check below measures the whole way from the signal to
    // the plugin's exit.
    const auto sent = std::chrono::steady_clock::now();
    ::kill(plugin.child().pid(), SIGTERM);
    // The signal doesn't end the plugin at once: the delivery stops at its next step, removes the
    // partial file and still sends this reply.
    EXPECT_TRUE(failed(plugin.reply(), fmt::format("upload to {} failed: interrupted by SIGTERM (the partial remote "
                                                   "file was removed)",
                                                   remote("term.csv"))));
    // The exit status follows the shell's convention for a signal, 128 + 15 = 143, even though the
    // plugin exits by itself after cleaning up.
    EXPECT_EQ(plugin.child().wait(), 128 + SIGTERM);
    // Within the grace the host gives its plugins before killing them.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(2));
    EXPECT_FALSE(fs::exists(path));
  }
}

}  // namespace
}  // namespace destination_ftp
