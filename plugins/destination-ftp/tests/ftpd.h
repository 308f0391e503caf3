#pragma once
// The FTP servers that scripts/peers/ftp starts for the tests, found
// through its QEL_TEST_FTP_* variables. Tests fail, not skip, when they are
// missing.

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "qel-protocol/json.h"

namespace destination_ftp::ftpd {

inline std::string env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value || !*value)
    throw std::runtime_error("no test FTP servers (" + name +
                             " isn't set): run scripts/test, or eval \"$(scripts/peers/ftp start)\" first");
  return value;
}

struct Servers {
  std::string dir = env("QEL_TEST_FTP_DIR");
  std::string ca = env("QEL_TEST_FTP_CA");
  std::string user = env("QEL_TEST_FTP_USER");
  std::string password = env("QEL_TEST_FTP_PASSWORD");
  std::string vsftpd_user = env("QEL_TEST_FTP_VSFTPD_USER");
  std::string vsftpd_password = env("QEL_TEST_FTP_VSFTPD_PASSWORD");
  std::string vsftpd_home = env("QEL_TEST_FTP_VSFTPD_HOME");

  /// pyftpdlib's server `name` ("plain", "tls", "tls13", "selfsigned",
  /// "wrongname") or vsftpd ("vsftpd", "vsftpd13").
  static int port(const std::string& name) {
    std::string upper;
    for (char c : name) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return std::stoi(env("QEL_TEST_FTP_" + upper + "_PORT"));
  }
  /// The folder where a server's uploads land.
  std::string home(const std::string& name) const {
    return name.starts_with("vsftpd") ? vsftpd_home : dir + "/" + name;
  }
  qel_protocol::Json connection(const std::string& name) const {
    const bool vsftpd = name.starts_with("vsftpd");
    qel_protocol::Json out{{"host", "127.0.0.1"},
                           {"port", port(name)},
                           {"username", vsftpd ? vsftpd_user : user},
                           {"password", vsftpd ? vsftpd_password : password}};
    if (name != "plain") out["tls"] = "explicit";
    return out;
  }
};

inline const Servers& servers() {
  static const Servers instance;
  return instance;
}

}  // namespace destination_ftp::ftpd
