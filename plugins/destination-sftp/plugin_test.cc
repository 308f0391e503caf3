// Drives the real `qel-destination-sftp` over pipes against the sshd of
// scripts/peers/sshd: host-key checks, logins, the directory walk, uploads
// and their failures.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "plugins/destination-sftp/tests/sshd.h"
#include "testsupport/command.h"
#include "testsupport/loopback.h"
#include "testsupport/scoped_env.h"
#include "testsupport/stalled_server.h"

namespace destination_sftp {
namespace {

namespace fs = std::filesystem;
using qel_protocol::Json;
using sshd::delivered;
using sshd::failed;
using sshd::Plugin;
using sshd::read_file;
using sshd::write_file;

/// A scratch folder here and one in the server user's home, both named
/// for the running test so parallel tests don't meet.
class SftpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to be set first, as the local folder and the remote paths are built from it. The local
    // folder's name also carries the process id.
    name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    local_ = fs::temp_directory_path() / fmt::format("qel_sftp_{}_{}", ::getpid(), name_);
    fs::create_directories(local_);
    local_file_ = (local_ / "report.csv").string();
    write_file(local_file_, "id,name\n1,ada\n");
  }
  void TearDown() override {
    fs::remove_all(local_);
    // The server's folder is removed through the local file system, which works because its home
    // directory is on this machine.
    fs::remove_all(fs::path(server().home) / name_);
  }

  static const sshd::Server& server() { return sshd::server(); }
  /// A remote path relative to the login directory, inside this test's folder.
  std::string remote(const std::string& path) const { return name_ + "/" + path; }
  // The same remote file as a local path, so that tests can read what the server stored without
  // going through SFTP.
  std::string on_server(const std::string& path) const { return server().home + "/" + remote(path); }
  // Puts the path behind the "/" just as given: a doubled "/" stays, and an absolute path has to
  // be passed without its leading one.
  std::string location(const std::string& path) const {
    return fmt::format("sftp://{}@127.0.0.1:{}/{}", server().user, server().port, path);
  }
  /// A known-hosts file in the local scratch folder holding `lines`.
  std::string known_hosts(const std::string& lines) const {
    const auto path = (local_ / "known_hosts").string();
    write_file(path, lines);
    return path;
  }
  /// A password login that checks the host against `known_hosts_path`.
  Json through(const std::string& known_hosts_path) const {
    Json connection = server().with_password();
    // The pin has to go, since with one set the known-hosts file wouldn't be read.
    connection.erase("host_key_fingerprint");
    connection["known_hosts_path"] = known_hosts_path;
    return connection;
  }
  /// A fresh Ed25519 key in the scratch folder that the server doesn't know.
  std::string stranger_key(const std::string& passphrase = "") const {
    // The file name is the same on each call, so call this once per test: ssh-keygen asks before
    // it overwrites a file. The passphrase stands in single quotes in the shell command and
    // mustn't hold one itself.
    const auto path = (local_ / "stranger").string();
    const auto command = fmt::format("ssh-keygen -q -t ed25519 -N '{}' -f {}", passphrase, path);
    EXPECT_EQ(std::system(command.c_str()), 0);
    return path;
  }

  /// A large local file (sparse: nothing to write here), so that an
  /// upload of it is still running when the test acts.
  std::string large_file() const {
    const auto path = (local_ / "large.csv").string();
    // Creates the empty file first, because `resize_file` needs one that exists. It then grows to
    // 256 << 20 = 268,435,456 bytes.
    std::ofstream(path, std::ios::binary).close();
    fs::resize_file(path, 256u << 20);
    return path;
  }
  /// Starts uploading the large file and waits until part of it is on the
  /// server; returns the server path.
  std::string upload_under_way(Plugin& plugin, const std::string& name, const Json& connection) const {
    // Sends the request without waiting for the answer; the calling test has to fetch it later
    // with `plugin.reply()`.
    plugin.start_delivery(large_file(), remote(name), connection);
    const std::string path = on_server(name);
    EXPECT_TRUE(testsupport::wait_until([&] {
      std::error_code ec;
      // Both halves are needed. On an error `file_size` returns the largest possible number, so a
      // file that isn't there yet would pass the first test; `ec` rules that out.
      return fs::file_size(path, ec) > 0 && !ec;
    }));
    return path;
  }

  std::string name_;
  fs::path local_;
  std::string local_file_;
};

TEST_F(SftpTest, AnswersHelloAndDescribe) {
  Plugin plugin;
  // Parsed JSON is compared, so the order of the members is free, but each value has to agree. A
  // new version or capability must be entered here as well.
  EXPECT_EQ(plugin.hello(), Json::parse(R"({"type":"hello","protocol_version":0,"kind":"destination",
      "name":"sftp","version":"0.0.1-alpha-6","capabilities":["validate"]})"));
  // This is an array, so the order of the fields counts too. The list doesn't hold every setting
  // the plugin takes: later tests use `known_hosts_path` and `private_key_passphrase`, for
  // example.
  EXPECT_EQ(plugin.request({{"type", "describe"}})["connection_fields"], Json::parse(R"json([
    {"name":"host","description":"SFTP server","required":true,"secret":false},
    {"name":"port","description":"port","required":false,"secret":false,"default":22},
    {"name":"username","description":"user name","required":true,"secret":false},
    {"name":"password","description":"password (or set private_key_path)","required":false,"secret":true},
    {"name":"private_key_path","description":"private key file (instead of a password)","required":false,"secret":false},
    {"name":"host_key_fingerprint","description":"pinned host key, SHA256:... (otherwise ~/.ssh/known_hosts is used)","required":false,"secret":false}
  ])json"));
  plugin.finish();
}

TEST_F(SftpTest, UploadsWithPasswordAndWalksTheDirectories) {
  Plugin plugin;
  // Relative to the login directory, with a doubled "/".
  EXPECT_TRUE(delivered(plugin.deliver(local_file_, remote("a//b/r.csv"), server().with_password()),
                        location(remote("a//b/r.csv"))));
  // On the server the doubled "/" is just one separator, while the reported location keeps it as
  // written.
  EXPECT_EQ(read_file(on_server("a/b/r.csv")), "id,name\n1,ada\n");
  // Absolute, through directories that now partly exist; the location
  // drops the leading "/".
  const std::string absolute = on_server("a/c/d/r.csv");
  EXPECT_TRUE(delivered(plugin.deliver(local_file_, absolute, server().with_password()),
                        location(absolute.substr(1))));
  EXPECT_EQ(read_file(absolute), "id,name\n1,ada\n");
  // A second delivery replaces the file whole.
  write_file(local_file_, "id\n");
  EXPECT_TRUE(delivered(plugin.deliver(local_file_, absolute, server().with_password()),
                        location(absolute.substr(1))));
  // The new content has 3 bytes and the old one 14, so anything left of the old file would show up
  // here.
  EXPECT_EQ(read_file(absolute), "id\n");
  // `finish` returns what the plugin wrote to stderr. The password mustn't turn up there, even
  // after logins that worked.
  const std::string stderr_text = plugin.finish();
  EXPECT_EQ(stderr_text.find(server().password), std::string::npos) << stderr_text;
}

TEST_F(SftpTest, LogsInWithKeysOnly) {
  Plugin plugin;
  // One connection object is changed step by step through this test, so each delivery builds on
  // the settings of the one before.
  Json connection = server().with_password();
  connection["password"] = "wrong";  // never tried while a key is set
  connection["private_key_path"] = server().key;
  EXPECT_TRUE(delivered(plugin.deliver(local_file_, remote("ed.csv"), connection), location(remote("ed.csv"))));

  // An encrypted RSA key: OpenSSH takes only rsa-sha2-* signatures, which
  // we choose from the server's signature list.
  connection["private_key_path"] = server().rsa_key;
  // Goes with the RSA key only; the Ed25519 delivery above needed no passphrase.
  connection["private_key_passphrase"] = server().rsa_passphrase;
  EXPECT_TRUE(delivered(plugin.deliver(local_file_, remote("rsa.csv"), connection), location(remote("rsa.csv"))));
  EXPECT_EQ(read_file(on_server("rsa.csv")), "id,name\n1,ada\n");

  // With the wrong passphrase the key can't be loaded. The right password isn't in the connection
  // either, so nothing else could log in.
  connection["private_key_passphrase"] = "not it";
  EXPECT_TRUE(failed(plugin.deliver(local_file_, remote("x.csv"), connection),
                     fmt::format("can't load private key {}: not a private key, or the passphrase is wrong",
                                 server().rsa_key)));
  // Removing the setting changes the message: it now says that no passphrase is set instead of
  // calling it wrong.
  connection.erase("private_key_passphrase");
  EXPECT_TRUE(failed(plugin.deliver(local_file_, remote("x.csv"), connection),
                     fmt::format("can't load private key {}: not a private key, or it is encrypted and no "
                                 "`private_key_passphrase` is set",
                                 server().rsa_key)));
  // A path that doesn't exist is reported with the system's own error text, not as a bad key.
  const std::string missing = (local_ / "no-such-key").string();
  connection["private_key_path"] = missing;
  EXPECT_TRUE(failed(plugin.deliver(local_file_, remote("x.csv"), connection),
                     fmt::format("can't load private key {}: No such file or directory", missing)));
  const std::string stderr_text = plugin.finish();
  // Looks for the right passphrase, which the plugin did receive for the RSA login above.
  EXPECT_EQ(stderr_text.find(server().rsa_passphrase), std::string::npos) << stderr_text;
}

TEST_F(SftpTest, RefusedCredentials) {
  Plugin plugin;
  // The wrong password and the unknown key share this text, so the message doesn't tell which kind
  // of login was refused.
  const std::string refused = fmt::format("127.0.0.1:{} refused the credentials for `{}`", server().port, server().user);
  Json connection = server().with_password();
  connection["password"] = "wrong";
  EXPECT_TRUE(failed(plugin.deliver(local_file_, remote("x.csv"), connection), refused));
  // A key the server doesn't know fails even though the password is right.
  connection["password"] = server().password;
  // The key alone decides: the plugin doesn't fall back to the password when the server turns the
  // key down.
  connection["private_key_path"] = stranger_key();
  EXPECT_TRUE(failed(plugin.deliver(local_file_, remote("x.csv"), connection), refused));
  // No credentials at all: the host key is checked first.
  connection.erase("private_key_path");
  // An empty password counts as none.
  connection["password"] = "";
  EXPECT_TRUE(failed(plugin.deliver(local_file_, remote("x.csv"), connection),
                     "sftp needs `password` or `private_key_path`"));
  // Credentials are still missing here, so getting the fingerprint message instead of the one
  // above proves the order of the two checks.
  connection["host_key_fingerprint"] = "SHA256:AAAA";
  EXPECT_TRUE(failed(plugin.deliver(local_file_, remote("x.csv"), connection),
                     fmt::format("the server's host key is {}, not the pinned `host_key_fingerprint` SHA256:AAAA",
                                 server().fingerprint)));
  const std::string stderr_text = plugin.finish();
  EXPECT_EQ(stderr_text.find(server().password), std::string::npos) << stderr_text;
  // No refused delivery got as far as creating the remote file.
  EXPECT_FALSE(fs::exists(on_server("x.csv")));
}

TEST_F(SftpTest, PinnedFingerprint) {
  Plugin plugin;
  Json connection = server().with_password();
  // Without the prefix it is added; a missing known-hosts file doesn't matter.
  connection["host_key_fingerprint"] = server().fingerprint.substr(7);
  connection["known_hosts_path"] = (local_ / "none").string();
  EXPECT_TRUE(delivered(plugin.deliver(local_file_, remote("r.csv"), connection), location(remote("r.csv"))));
  // A lower-case prefix isn't the prefix: it gets one more.
  connection["host_key_fingerprint"] = "sha256:" + server().fingerprint.substr(7);
  // The expected text therefore reads "SHA256:sha256:..." in front of the digest.
  EXPECT_TRUE(failed(plugin.deliver(local_file_, remote("r.csv"), connection),
                     fmt::format("the server's host key is {}, not the pinned `host_key_fingerprint` SHA256:{}",
                                 server().fingerprint, connection["host_key_fingerprint"].get<std::string>())));
  plugin.finish();
}

TEST_F(SftpTest, KnownHostsFiles) {
  const auto& s = server();
  // Each holds the type and the Base64 field, so a host name and a space in front make a complete
  // entry.
  const std::string ed = sshd::Server::key_of(s.host_ed25519), rsa = sshd::Server::key_of(s.host_rsa);
  // An Ed25519 key that decodes but isn't the server's. A broken one would lead to the message
  // about undecodable keys instead of the one about a different key.
  const std::string other_ed = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";
  const std::string path = (local_ / "known_hosts").string();
  // The numbered arguments let the fingerprint {1} appear twice, as the key that was seen and as
  // the pin to set.
  const std::string not_in = fmt::format(
      "the host key of 127.0.0.1:{0} ({1}) isn't in {2}; add it (ssh-keyscan) or pin `host_key_fingerprint: {1}`",
      s.port, s.fingerprint, path);
  // Builds the mismatch refusal around `line` and `why`. The host is a parameter because the
  // message repeats it as the profile spells it: "LOCALHOST" stays in upper case although the
  // entry matched in lower case.
  const auto changed = [&](const std::string& host, int line, const std::string& why) {
    return fmt::format("the host key of {}:{} doesn't match {} (line {} {}); refusing to connect — it may have "
                       "changed or be spoofed",
                       host, s.port, path, line, why);
  };
  const struct {
    const char* what;
    std::string lines;
    std::string host = "127.0.0.1";
    bool accept_unknown = false;
    std::string error;  // empty: delivered
    bool warns = false;
  } cases[] = {
      {"plain entry", "# ours\n" + s.name() + " " + ed + "\n", "127.0.0.1", false, "", false},
      {"hashed by ssh-keyscan", read_file(s.known_hosts), "127.0.0.1", false, "", false},
      {"one of several patterns", "other," + s.name() + " " + ed + "\n", "127.0.0.1", false, "", false},
      {"RSA only: the server is asked for its RSA key", s.name() + " " + rsa + "\n", "127.0.0.1", false, "", false},
      {"the name without the port is another host", "127.0.0.1 " + ed + "\n", "127.0.0.1", false, not_in, false},
      {"missing file", "", "127.0.0.1", false, not_in, false},
      {"another algorithm is passed over", s.name() + " ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBEmKSENjQEezOmxkZMy7opKgwFB9nkt5YRrYMzIuWvkgsfhSnmJxvPswsZrmhHeJoZB/Rpo8YUQ2pNN6B8jGKaE=\n",
       "127.0.0.1", false, not_in, false},
      {"changed key, right key on a later line", s.name() + " " + other_ed + "\n" + s.name() + " " + ed + "\n",
       "127.0.0.1", false, changed("127.0.0.1", 1, "holds a different ssh-ed25519 key"), false},
      {"changed key with accept_unknown_host", s.name() + " " + other_ed + "\n", "127.0.0.1", true,
       changed("127.0.0.1", 1, "holds a different ssh-ed25519 key"), false},
      {"revoked", "@revoked * " + ed + "\n" + s.name() + " " + ed + "\n", "127.0.0.1", true,
       changed("127.0.0.1", 1, "revokes this key"), false},
      {"a wildcard entry names the host", "[127.0.0.*]:" + s.port + " " + ed + "\n", "127.0.0.1", false, "", false},
      {"a wildcard entry with another key", "[127.0.0.*]:" + s.port + " " + other_ed + "\n", "127.0.0.1", true,
       changed("127.0.0.1", 1, "holds a different ssh-ed25519 key"), false},
      {"upper-case host name", s.name("localhost") + " " + ed + "\n", "LOCALHOST", false, "", false},
      {"upper-case host name, changed key", s.name("localhost") + " " + other_ed + "\n", "LOCALHOST", true,
       changed("LOCALHOST", 1, "holds a different ssh-ed25519 key"), false},
      {"accept_unknown_host, host not listed", "[other]:22 " + ed + "\n", "127.0.0.1", true, "", true},
      {"accept_unknown_host, host negated", "!" + s.name() + ",* " + other_ed + "\n", "127.0.0.1", true, not_in, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the file of the previous row, so that a row with empty `lines` really runs without
    // one.
    fs::remove(path);
    if (!c.lines.empty()) write_file(path, c.lines);
    Json connection = through(path);
    connection["host"] = c.host;
    // The setting is passed as the text "yes", not as a JSON boolean.
    if (c.accept_unknown) connection["accept_unknown_host"] = "yes";
    // A new process for each row keeps the stderr text read below to this row alone.
    Plugin plugin;
    const auto reply = plugin.deliver(local_file_, remote("k.csv"), connection);
    if (c.error.empty()) {
      // The location names the host as the profile wrote it, also in upper case.
      EXPECT_TRUE(delivered(reply, fmt::format("sftp://{}@{}:{}/{}", s.user, c.host, s.port, remote("k.csv"))));
    } else {
      std::string error = c.error;
      if (c.host != "127.0.0.1" && error == not_in) error.replace(error.find("127.0.0.1"), 9, c.host);
      EXPECT_TRUE(failed(reply, error));
    }
    const std::string stderr_text = plugin.finish();
    // Works in both directions: the fingerprint must be on stderr when the row expects a warning
    // and must be absent otherwise. Refusals carry it in the reply only.
    EXPECT_EQ(stderr_text.find(s.fingerprint) != std::string::npos, c.warns) << stderr_text;
  }
}

TEST_F(SftpTest, IgnoresTheUsersSshConfigAndReadsHomeKnownHosts) {
  const auto home = local_ / "home";
  // Everything here would send us elsewhere if it were read.
  write_file((home / ".ssh" / "config").string(),
             "Host *\n  HostName 192.0.2.1\n  Port 1\n  User nobody\n  ProxyCommand false\n");
  // The server's real entries go into this home, so the delivery can succeed only if the file is
  // found through HOME.
  write_file((home / ".ssh" / "known_hosts").string(), read_file(server().known_hosts));
  // Must come before the plugin starts, since a child process gets its copy of the environment at
  // that moment.
  testsupport::ScopedEnv env("HOME", home.c_str());
  Plugin plugin;
  Json connection = server().with_password();
  // With neither a pin nor `known_hosts_path` set, the file in the home directory is what remains
  // to check against.
  connection.erase("host_key_fingerprint");
  EXPECT_TRUE(delivered(plugin.deliver(local_file_, remote("r.csv"), connection), location(remote("r.csv"))));
  plugin.finish();
}

TEST_F(SftpTest, FailedCopyRemovesThePartialFile) {
  Plugin plugin;
  // Puts a good file in place first, so that the steps below can tell "left alone" from "removed".
  EXPECT_TRUE(delivered(plugin.deliver(local_file_, remote("r.csv"), server().with_password()),
                        location(remote("r.csv"))));
  // Failing before the remote file is opened leaves the old one alone.
  const std::string missing = (local_ / "missing.csv").string();
  EXPECT_TRUE(failed(plugin.deliver(missing, remote("r.csv"), server().with_password()),
                     fmt::format("can't read {}: No such file or directory", missing)));
  EXPECT_EQ(read_file(on_server("r.csv")), "id,name\n1,ada\n");
  // A folder opens but can't be read: the copy fails after the remote
  // file was truncated, and the half file goes.
  EXPECT_TRUE(failed(plugin.deliver(local_.string(), remote("r.csv"), server().with_password()),
                     fmt::format("upload to {} failed: can't read {}: Is a directory (the partial remote file was "
                                 "removed)",
                                 remote("r.csv"), local_.string())));
  // The earlier good file is gone as well: it was overwritten in place, so there is nothing to go
  // back to.
  EXPECT_FALSE(fs::exists(on_server("r.csv")));
  plugin.finish();
}

TEST_F(SftpTest, DirectoryAndFileFailures) {
  Plugin plugin;
  // Makes `f` a plain file, which the next delivery then uses as if it were a directory.
  EXPECT_TRUE(delivered(plugin.deliver(local_file_, remote("f"), server().with_password()), location(remote("f"))));
  // An entry that isn't a directory counts as one; what's below it can't be made.
  const auto reply = plugin.deliver(local_file_, remote("f/sub/r.csv"), server().with_password());
  // `rfind(..., 0) == 0` tests for a prefix and leaves the reason after the colon open. The walk
  // gets past `f`, because it exists, and stops at `f/sub`. A reply without a message gives ""
  // here and fails the test instead of throwing.
  EXPECT_EQ(reply.value("message", "").rfind(fmt::format("can't create directory {}: ", remote("f/sub")), 0), 0)
      << reply.dump();
  // A trailing "/": the directory is made, the empty file name can't be.
  const auto trailing = plugin.deliver(local_file_, remote("dir/"), server().with_password());
  EXPECT_EQ(trailing.value("message", "").rfind(fmt::format("can't create {}: ", remote("dir/")), 0), 0)
      << trailing.dump();
  // The directory was made before the file failed, and it isn't taken back.
  EXPECT_TRUE(fs::is_directory(on_server("dir")));
  plugin.finish();
}

TEST_F(SftpTest, SettingErrors) {
  Plugin plugin;
  Json connection = server().with_password();
  EXPECT_TRUE(failed(plugin.deliver(local_file_, std::nullopt, connection), "sftp needs `output.destination.path`"));
  for (const char* key : {"host", "username"}) {
    // Works on a copy, so that exactly one of the two fields is missing in each round.
    Json without = connection;
    without.erase(key);
    EXPECT_TRUE(failed(plugin.deliver(local_file_, "r.csv", without),
                       fmt::format("the profile output needs a `{}` field", key)));
  }
  // More than 65535, the highest port number. The value is passed as text and quoted unchanged in
  // the message.
  connection["port"] = "70000";
  EXPECT_TRUE(failed(plugin.deliver(local_file_, "r.csv", connection), "invalid `port` `70000`"));
  // A leading "+" is accepted, and the expected location shows the port without it.
  connection["port"] = "+" + server().port;
  EXPECT_TRUE(delivered(plugin.deliver(local_file_, remote("r.csv"), connection), location(remote("r.csv"))));
  // Built by hand, as the `deliver` helper takes a single local path. The connection is a working
  // one, so the number of files is the only reason to fail.
  EXPECT_TRUE(failed(plugin.request({{"type", "deliver"},
                                     {"files", {{{"local_path", local_file_}}, {{"local_path", local_file_}}}},
                                     {"connection", connection}}),
                     "this destination takes one file per delivery"));
  plugin.finish();
}

TEST_F(SftpTest, ConnectionFailures) {
  // A port nobody listens on: bound but not listening, so that no one
  // else can take it while the test runs.
  const testsupport::LoopbackSocket probe(testsupport::LoopbackSocket::Bound);
  Plugin plugin;
  Json connection = server().with_password();
  connection["port"] = probe.port();
  const auto reply = plugin.deliver(local_file_, "r.csv", connection);
  // Only the start is compared; the text after the colon is left open.
  EXPECT_EQ(reply.value("message", "").rfind(fmt::format("can't connect to 127.0.0.1:{}: ", probe.port()), 0),
            0)
      << reply.dump();
  plugin.finish();
}

TEST_F(SftpTest, SilentServerTimesOut) {
  // Takes the TCP connection (the kernel's backlog) and never says a word.
  const testsupport::LoopbackSocket listener(testsupport::LoopbackSocket::Listening);
  Plugin plugin;
  Json connection = server().with_password();
  connection["port"] = listener.port();
  // The TCP connection itself succeeds, so the wait for the server's first words counts as part of
  // connecting and has its own time limit.
  EXPECT_TRUE(failed(plugin.deliver(local_file_, "r.csv", connection),
                     fmt::format("timed out connecting to 127.0.0.1:{}", listener.port())));
  plugin.finish();
}

TEST_F(SftpTest, StalledServerEndsTheUploadAfterTheLimitAndRemovesThePartialFile) {
  // The suite's short stand-in for the 300 s limit.
  testsupport::ScopedEnv limit("QEL_TEST_IDLE_LIMIT_MS", "1500");
  Plugin plugin;
  const std::string path = upload_under_way(plugin, "stall.csv", server().with_password());
  // Finds the server process that has the partial file open, which is the one serving this
  // connection.
  const auto holder = testsupport::holder_of(path);
  // Has to be an ASSERT, because `*holder` is used below.
  ASSERT_TRUE(holder) << "no server process holds " << path;
  const auto started = std::chrono::steady_clock::now();
  {
    // The server process of this connection stops; the listener still
    // takes new connections, over which the partial file goes.
    testsupport::Stopped stall(*holder);
    // The reply is read inside this block, while `stall` still exists, so the plugin has to end
    // the wait by itself.
    EXPECT_TRUE(failed(plugin.reply(),
                       fmt::format("upload to {} failed: 127.0.0.1:{} stopped answering: nothing moved on the "
                                   "connection for 1.5 s (the partial remote file was removed)",
                                   remote("stall.csv"), server().port)));
  }
  // Far below the normal limit of 300 s, so passing also shows that the short limit was in force.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  EXPECT_FALSE(fs::exists(path));
  plugin.finish();
}

TEST_F(SftpTest, SigtermStopsTheUploadAndRemovesThePartialFile) {
  Plugin plugin;
  const std::string path = upload_under_way(plugin, "term.csv", server().with_password());
  // Taken before the signal, so that the time measured covers the clean-up, the reply and the
  // exit.
  const auto sent = std::chrono::steady_clock::now();
  ::kill(plugin.child().pid(), SIGTERM);
  // The plugin still answers the delivery after the signal, and the message says that the partial
  // file is gone. The reply has to be read before waiting for the exit.
  EXPECT_TRUE(failed(plugin.reply(), fmt::format("upload to {} failed: interrupted by SIGTERM (the partial remote "
                                                 "file was removed)",
                                                 remote("term.csv"))));
  // 128 + 15 = 143, the status a shell reports for a process ended by SIGTERM. The process is gone
  // after this, so the test has no `finish` call.
  EXPECT_EQ(plugin.child().wait(), 128 + SIGTERM);
  // Within the grace the host gives its plugins before killing them.
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(2));
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(SftpTest, SigtermWhileIdleEndsAtOnce) {
  // No request is sent, so there is no reply to read; the exit status is all there is to check.
  Plugin plugin;
  ::kill(plugin.child().pid(), SIGTERM);
  EXPECT_EQ(plugin.child().wait(), 128 + SIGTERM);
}

TEST_F(SftpTest, PinnedRsaFingerprintOfAServerThatPrefersEd25519) {
  // Prints the key's size, its fingerprint and a comment on one line. The code below cuts from
  // "SHA256:" up to the next space.
  const auto listed = testsupport::run_command("ssh-keygen -l -E sha256 -f " + server().host_rsa);
  ASSERT_EQ(listed.status, 0);
  const auto start = listed.out.find("SHA256:");
  ASSERT_NE(start, std::string::npos) << listed.out;
  const std::string rsa = listed.out.substr(start, listed.out.find(' ', start) - start);
  Plugin plugin;
  Json connection = server().with_password();
  // The server shows its Ed25519 key first, which doesn't match. The delivery works only because
  // the plugin then asks again for a key of another type.
  connection["host_key_fingerprint"] = rsa;
  EXPECT_TRUE(delivered(plugin.deliver(local_file_, remote("r.csv"), connection), location(remote("r.csv"))));
  // A pin that no key of the server matches names the key it prefers.
  connection["host_key_fingerprint"] = "SHA256:AAAA";
  EXPECT_TRUE(failed(plugin.deliver(local_file_, remote("r.csv"), connection),
                     fmt::format("the server's host key is {}, not the pinned `host_key_fingerprint` SHA256:AAAA",
                                 server().fingerprint)));
  plugin.finish();
}

TEST_F(SftpTest, ExpandsTildeInKeyAndKnownHostsPaths) {
  const auto home = local_ / "home";
  fs::create_directories(home / ".ssh");
  fs::copy_file(server().key, home / ".ssh" / "id_test");
  // Leaves the private key to its owner alone, as SSH tools expect of such a file.
  fs::permissions(home / ".ssh" / "id_test", fs::perms::owner_read | fs::perms::owner_write);
  write_file((home / "hosts").string(), read_file(server().known_hosts));
  testsupport::ScopedEnv env("HOME", home.c_str());
  Plugin plugin;
  Json connection = server().with_password();
  // Pin and password are both removed, so the delivery depends on the two "~" paths: one to check
  // the host, the other to log in.
  connection.erase("host_key_fingerprint");
  connection.erase("password");
  // No shell sees this text, so the plugin gets the "~" as it stands and has to replace it by HOME
  // itself.
  connection["private_key_path"] = "~/.ssh/id_test";
  connection["known_hosts_path"] = "~/hosts";
  EXPECT_TRUE(delivered(plugin.deliver(local_file_, remote("r.csv"), connection), location(remote("r.csv"))));
  plugin.finish();
}

TEST_F(SftpTest, RefusesControlCharactersInTheRemotePathBeforeConnecting) {
  Plugin plugin;
  Json connection = server().with_password();
  connection["port"] = 1;  // never reached
  // The length 12 is needed because a string built from the literal alone would end at the zero
  // byte. The message shows that byte as the four characters \x00.
  EXPECT_TRUE(failed(plugin.deliver(local_file_, remote(std::string("nul\0evil.csv", 12)), connection),
                     fmt::format("the remote path `{}` holds a control character (\\x00)", remote("nul\\x00evil.csv"))));
  // "nul" is the name that would come out if the path were cut at the zero byte.
  EXPECT_FALSE(fs::exists(on_server("nul")));
  plugin.finish();
}

}  // namespace
}  // namespace destination_sftp
