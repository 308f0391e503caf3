#pragma once
// Test helper: a throwaway certificate authority and a server certificate
// it signed, valid for 127.0.0.1 and localhost, written by the openssl
// command into `dir`: ca.pem, server.pem and server.key. A test trusts the
// authority through SSL_CERT_FILE.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace testsupport {

inline void make_certificates(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "san.cnf") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
  const std::string command =
      "cd '" + dir.string() +
      "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
      "-subj /CN=qel-test-ca >/dev/null 2>&1 && "
      "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 >/dev/null 2>&1 && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem "
      "-days 2 -extfile san.cnf >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("can't make test certificates in " + dir.string());
}

}  // namespace testsupport
