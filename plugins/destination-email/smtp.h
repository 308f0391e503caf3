#pragma once
// Sending one message to an SMTP server over libcurl: the profile's server
// settings and the exchange itself.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "plugins/destination-email/mailbox.h"
#include "qel-protocol/json.h"
#include "result/result.h"

namespace destination_email::smtp {

enum class Tls { None, StartTls, Implicit };

struct Credentials {
  std::string username;
  std::string password;
};

struct Envelope {
  std::string from;             // the sender's address
  std::vector<std::string> to;  // every recipient's address, Bcc included
};

struct Smtp {
  std::string host;
  std::uint16_t port = 0;
  Tls tls = Tls::StartTls;
  std::optional<Credentials> credentials;
  bool accept_invalid_certs = false;

  /// Reads host, tls, port, credentials and the certificate flag of the
  /// profile, in that order. A password over a connection without TLS is
  /// refused unless the profile sets `allow_plaintext_auth`.
  [[nodiscard]] static result::Result<Smtp> from_connection(const qel_protocol::Json& connection);

  /// "host:port", naming the server in failures.
  std::string label() const;

  /// Sends `message` (CRLF lines) in one SMTP transaction. Each network
  /// operation gets 60 s: connecting, every server reply, and any stretch
  /// of the upload without progress. A refusal shows the server's reply
  /// ("the server answered: 552 …"), naming the recipient it refused.
  [[nodiscard]] result::Result<void> send(const Envelope& envelope, const std::string& message) const;
};

}  // namespace destination_email::smtp
