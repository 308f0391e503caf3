#pragma once
// A TCP connection of an FTP session, plain or switched to TLS, with time
// limits: opening it must take at most `kConnectLimit`, and every later
// wait on the server that sees no progress for `kIdleLimit` fails, so a
// stalled server can't hold a delivery forever. Waits also end on SIGTERM
// or SIGINT (stop.h), once the delivery had `kStopGrace` to clean up.
//
//   auto stream = stream::Stream::connect(address);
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
/// What a stopping delivery gets to remove its partial file before the
/// host's own grace period (two seconds) ends.
inline constexpr std::chrono::milliseconds kStopGrace{1500};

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

/// Polls `fd` for `events` (POLLIN, POLLOUT) until it is ready (true) or
/// `deadline` passes (false); fails with "interrupted by SIGTERM" once a
/// signal's grace is over.
[[nodiscard]] result::Result<bool> wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline);

class Stream {
 public:
  /// Opens a TCP connection within `kConnectLimit`. Later waits give up
  /// after `idle_limit` without progress.
  [[nodiscard]] static result::Result<Stream> connect(const Address& address, std::chrono::milliseconds idle_limit);
  /// Takes an accepted socket.
  Stream(int fd, std::chrono::milliseconds idle_limit);

  /// Whether a wait gave up because the server stopped answering: nothing
  /// more should wait on it.
  bool stalled() const { return stalled_; }
  std::chrono::milliseconds idle_limit() const { return limit_; }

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
  /// Waits until the socket is ready for `events` (POLLIN, POLLOUT).
  [[nodiscard]] result::Result<void> wait(short events);
  /// Runs one TLS call until it no longer asks to wait.
  template <class F>
  [[nodiscard]] result::Result<int> tls_call(const char* doing, F&& call);

  int fd_ = -1;
  std::chrono::milliseconds limit_{kIdleLimit};
  bool stalled_ = false;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_{nullptr, SSL_free};
};

}  // namespace destination_ftp::stream
