#include "plugins/destination-ftp/tls.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace destination_ftp::tls {
namespace {

/// `AcceptAny`: passes every chain error but a wrong host name or address,
/// which would let any server with any certificate stand in for ours.
int accept_any_chain(int ok, X509_STORE_CTX* store) {
  if (ok) return 1;
  const int error = X509_STORE_CTX_get_error(store);
  return error == X509_V_ERR_HOSTNAME_MISMATCH || error == X509_V_ERR_IP_ADDRESS_MISMATCH ? 0 : 1;
}

}  // namespace

std::string error_text(const std::string& fallback) {
  std::string text;
  for (unsigned long code; (code = ERR_get_error()) != 0;) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? fallback : text;
}

result::Result<Config> tls_config(bool accept_any, bool tls13) {
  ERR_clear_error();
  Config config(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!config) return result::fail(error_text("can't make a TLS configuration"));
  const int version = tls13 ? TLS1_3_VERSION : TLS1_2_VERSION;
  if (!SSL_CTX_set_min_proto_version(config.get(), version) || !SSL_CTX_set_max_proto_version(config.get(), version))
    return result::fail(error_text("this TLS library can't speak the version asked for"));
  // Data connections resume the control connection's session, which
  // servers such as vsftpd require.
  SSL_CTX_set_session_cache_mode(config.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  if (!SSL_CTX_set_default_verify_paths(config.get()))
    return result::fail("can't load the system's certificates: {}", error_text("no trust store"));
  SSL_CTX_set_verify(config.get(), SSL_VERIFY_PEER, accept_any ? accept_any_chain : nullptr);
  return config;
}

}  // namespace destination_ftp::tls
