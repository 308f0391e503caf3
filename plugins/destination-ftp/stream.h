#pragma once
// A TCP connection of an FTP session, plain or switched to TLS, with time
// limits: opening it must take at most `kConnectLimit`, and every later
// read or write that makes no progress for `kIdleLimit` fails, so a stalled
// server can't hold a delivery forever.
//
//   auto stream = stream::Stream::connect(address, "ftp.example.com");
//   stream->write_all("NOOP\r\n");
//   stream->start_tls(config, "ftp.example.com", nullptr);

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

#include "plugins/destination-ftp/tls.h"
#include "result/result.h"

namespace destination_ftp::stream {

inline constexpr std::chrono::seconds kConnectLimit{30};
inline constexpr std::chrono::seconds kIdleLimit{120};

/// A socket address as the resolver or the kernel gives it.
struct Address {
  sockaddr_storage storage{};
  socklen_t size = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  /// "192.0.2.1" or "2001:db8::1".
  std::string host() const;
  int port() const;
  bool same_host(const Address& other) const;
};

class Stream {
 public:
  /// Opens a TCP connection within `kConnectLimit`.
  [[nodiscard]] static result::Result<Stream> connect(const Address& address);
  /// Takes an accepted socket.
  explicit Stream(int fd);

  /// Runs the TLS handshake as a client of `host` (the name the certificate
  /// must carry), resuming `session` when given.
  [[nodiscard]] result::Result<void> start_tls(const tls::Config& config, const std::string& host,
                                               SSL_SESSION* session);
  /// The TLS session to resume on a data connection, or none.
  SSL_SESSION* session() const { return ssl_ ? SSL_get_session(ssl_.get()) : nullptr; }

  [[nodiscard]] result::Result<void> write_all(std::string_view bytes);
  /// Bytes read, 0 at the end of the stream.
  [[nodiscard]] result::Result<std::size_t> read_some(char* buffer, std::size_t size);
  /// Ends what we send (TLS close_notify, then the TCP half-close) and
  /// reads to the end of the peer's side, so no unread byte can turn our
  /// close into a reset that makes the server drop what it received.
  [[nodiscard]] result::Result<void> finish();

  Address local_address() const;
  Address peer_address() const;

  Stream(Stream&& other) noexcept;
  Stream& operator=(Stream&& other) noexcept;
  ~Stream();

 private:
  std::string failure(const char* doing, int ret) const;

  int fd_ = -1;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_{nullptr, SSL_free};
};

}  // namespace destination_ftp::stream
