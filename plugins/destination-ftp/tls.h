#pragma once
// TLS for explicit FTPS, on OpenSSL: a client configuration allowing
// exactly one protocol version, checking the server against the system's
// trust store (SSL_CERT_FILE and SSL_CERT_DIR are honoured) and its host
// name.
//
//   auto config = tls::tls_config(/*accept_any=*/false, /*tls13=*/false);
//   stream.start_tls(**config, "ftp.example.com", nullptr);

#include <memory>
#include <string>

#include <openssl/ssl.h>

#include "result/result.h"

namespace destination_ftp::tls {

using Config = std::shared_ptr<SSL_CTX>;

/// TLS 1.2 or TLS 1.3 only, no client certificate. With `accept_any` the
/// certificate chain goes unchecked (any issuer, any validity period), but
/// the host name still has to match and the handshake signatures are still
/// verified. Fails with OpenSSL's text, or "can't load the system's
/// certificates: {}".
[[nodiscard]] result::Result<Config> tls_config(bool accept_any, bool tls13);

/// The text of OpenSSL's pending errors (emptying the queue), or
/// `fallback` when there are none.
std::string error_text(const std::string& fallback);

}  // namespace destination_ftp::tls
