#include "plugins/destination-ftp/stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "testsupport/certificates.h"
#include "testsupport/loopback.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

namespace destination_ftp::stream {
namespace {

stream::Address loopback(std::uint16_t port) {
  stream::Address address;
  auto* in = reinterpret_cast<sockaddr_in*>(&address.storage);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.size = sizeof(sockaddr_in);
  return address;
}

// With `tls_accept_invalid_certs`, the chain's errors stay in the verify
// result, and a data connection resuming the control connection's session
// starts out with them: a handshake that then fails for another reason
// (here the server drops the connection) must say so, not blame the
// certificate.
TEST(Stream, ADataHandshakeThatFailsAfterAnAcceptedChainReportsWhatHappened) {
  testsupport::TempDir dir;
  testsupport::make_certificates(dir.path());
  // Our own trust store doesn't know the test CA: its chain is "invalid".
  testsupport::ScopedEnv trust("SSL_CERT_FILE", (dir.path() / "none.pem").c_str());
  auto config = tls::tls_config(/*accept_any=*/true, /*tls13=*/false);
  ASSERT_TRUE(config) << config.error().message;

  const testsupport::LoopbackSocket listener(testsupport::LoopbackSocket::Listening);
  std::thread server([&] {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx, (dir.path() / "server.pem").c_str());
    SSL_CTX_use_PrivateKey_file(ctx, (dir.path() / "server.key").c_str(), SSL_FILETYPE_PEM);
    const int control = ::accept(listener.fd(), nullptr, nullptr);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, control);
    SSL_accept(ssl);
    // The data connection: taken, then dropped before any answer.
    const int data = ::accept(listener.fd(), nullptr, nullptr);
    char hello[512];
    (void)::recv(data, hello, sizeof hello, 0);
    ::close(data);
    SSL_free(ssl);
    ::close(control);
    SSL_CTX_free(ctx);
  });

  auto control = Stream::connect(loopback(listener.port()), std::chrono::seconds(10));
  ASSERT_TRUE(control) << control.error().message;
  ASSERT_TRUE(control->start_tls(*config, "127.0.0.1", nullptr));
  auto data = Stream::connect(loopback(listener.port()), std::chrono::seconds(10));
  ASSERT_TRUE(data) << data.error().message;
  const auto failed = data->start_tls(*config, "127.0.0.1", control->session());
  server.join();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "the server closed the connection");
}

}  // namespace
}  // namespace destination_ftp::stream
