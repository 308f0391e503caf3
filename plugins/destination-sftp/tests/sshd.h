#pragma once
// The sshd that scripts/peers/sshd starts for the tests, found through its
// QEL_TEST_SSHD_* variables, and a driver for the real plugin program.
// Tests fail, not skip, when the server is missing.
//
//   const auto& server = sshd::server();
//   sshd::Plugin plugin;                          // a DestinationChild
//   auto reply = plugin.deliver(local, "out/r.txt", server.with_password());

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "qel-protocol/json.h"
#include "qel-protocol/tests/destination_child.h"

namespace destination_sftp::sshd {

using qel_protocol::Json;

inline std::string env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value)
    throw std::runtime_error(std::string("no test sshd (") + name +
                             " isn't set): run scripts/test, or eval \"$(scripts/peers/sshd start)\" first");
  return value;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

struct Server {
  std::string port = env("QEL_TEST_SSHD_PORT");
  std::string user = env("QEL_TEST_SSHD_USER");
  std::string password = env("QEL_TEST_SSHD_PASSWORD");
  std::string home = env("QEL_TEST_SSHD_HOME");
  std::string key = env("QEL_TEST_SSHD_KEY");
  std::string rsa_key = env("QEL_TEST_SSHD_RSA_KEY");
  std::string rsa_passphrase = env("QEL_TEST_SSHD_RSA_PASSPHRASE");
  std::string host_ed25519 = env("QEL_TEST_SSHD_HOST_ED25519");
  std::string host_rsa = env("QEL_TEST_SSHD_HOST_RSA");
  std::string fingerprint = env("QEL_TEST_SSHD_FINGERPRINT");
  std::string known_hosts = env("QEL_TEST_SSHD_KNOWN_HOSTS");

  /// "[127.0.0.1]:port": how known-hosts files name this server.
  std::string name(const std::string& host = "127.0.0.1") const { return "[" + host + "]:" + port; }
  /// A public key file's "type base64" part.
  static std::string key_of(const std::string& pub_file) {
    std::istringstream line(read_file(pub_file));
    std::string type, base64;
    line >> type >> base64;
    return type + " " + base64;
  }

  /// A password login with the host pinned.
  Json with_password() const {
    return {{"host", "127.0.0.1"}, {"port", std::stoi(port)}, {"username", user}, {"password", password},
            {"host_key_fingerprint", fingerprint}};
  }
};

inline const Server& server() {
  static const Server instance;
  return instance;
}

/// A started `qel-destination-sftp` that has answered `hello`.
class Plugin : public qel_protocol::testing::DestinationChild {
 public:
  Plugin() : DestinationChild(std::string(QEL_BINARY_DIR) + "/plugins/destination-sftp/qel-destination-sftp") {}
};

using qel_protocol::testing::delivered;
using qel_protocol::testing::failed;

}  // namespace destination_sftp::sshd
