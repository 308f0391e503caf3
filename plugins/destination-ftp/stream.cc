/*
 * Gives one non-blocking TCP socket, plain or TLS, blocking-style calls with time limits. An
 * operation that can't proceed goes through wait to wait_ready, which polls in short slices so
 * that stop requests are noticed. TLS calls run through tls_call, which waits in the direction
 * OpenSSL asks for and has failure word the errors. The first timeout marks the stream as stalled,
 * and later waits on it then fail at once. start_tls has to precede the bytes it should protect,
 * and finish comes after the last write.
 */
#include "plugins/destination-ftp/stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/core.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include "qel-protocol/plugin/idle_limit.h"
#include "qel-protocol/plugin/stop.h"
#include "qel-protocol/util.h"

namespace destination_ftp::stream {
namespace {

using Clock = std::chrono::steady_clock;
namespace stop = qel_protocol::plugin::stop;

// Waits look this often for a signal (which a restarted call wouldn't show).
constexpr std::chrono::milliseconds kSlice{100};

/// When this program first saw a stop request; every wait after it gets
/// the rest of one grace period, shared by all connections.
std::optional<Clock::time_point> g_stop_seen;

/// The signal's text once the grace after it is over, else none.
std::optional<std::string> stop_due() {
  const auto signal = stop::requested();
  if (!signal) return std::nullopt;
  const auto now = Clock::now();
  if (!g_stop_seen) g_stop_seen = now;
  // With a grace of 1500 ms, a check 1400 ms after the stop was first seen lets the wait go on,
  // and one at 1500 ms ends it.
  if (now - *g_stop_seen < kStopGrace) return std::nullopt;
  return qel_protocol::util::interrupted_by(*signal);
}

void set_non_blocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

// The stop check comes before the deadline, so an overdue stop is reported as such even when time
// has run out too. A deadline already past returns false without polling.
result::Result<bool> wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    if (auto stopped = stop_due()) return result::fail(*stopped);
    const auto now = Clock::now();
    if (now >= deadline) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    pollfd wait{fd, events, 0};
    // The added millisecond makes up for truncation: 0.4 ms left counts as 0, and poll would
    // return at once and spin. A full slice becomes 101 ms.
    const int ready = ::poll(&wait, 1, static_cast<int>(std::min(left, kSlice).count()) + 1);
    if (ready < 0 && errno != EINTR) return result::fail("{}", std::strerror(errno));
    // poll also counts an error or hang-up as ready; the caller's next socket call then finds out
    // which it was.
    if (ready > 0) return true;
  }
}

std::string Address::host() const {
  char text[INET6_ADDRSTRLEN] = "";
  if (storage.ss_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, text, sizeof text);
  else
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, text, sizeof text);
  return text;
}

int Address::port() const {
  if (storage.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
}

// Ports are left out because a server's data connection comes from another port than its control
// connection.
bool Address::same_host(const Address& other) const {
  return storage.ss_family == other.storage.ss_family && host() == other.host();
}

result::Result<Stream> Stream::connect(const Address& address, std::chrono::milliseconds idle_limit) {
  const int fd = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return result::fail("{}", std::strerror(errno));
  // Owns the descriptor before the connection attempt, so each early return below closes it.
  Stream stream(fd, idle_limit);
  if (::connect(fd, address.get(), address.size) != 0) {
    if (errno != EINPROGRESS) return result::fail("{}", std::strerror(errno));
    auto ready = wait_ready(fd, POLLOUT, Clock::now() + kConnectLimit);
    if (!ready) return tl::unexpected(ready.error());
    if (!*ready) return result::fail("no connection within {} s", kConnectLimit.count());
    // Writable only means that the attempt is over. SO_ERROR tells whether it succeeded, with 0
    // for a working connection.
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
    if (error != 0) return result::fail("{}", std::strerror(error));
  }
  return stream;
}

Stream::Stream(int fd, std::chrono::milliseconds idle_limit) : fd_(fd), limit_(idle_limit) {
  // An accepted socket may still be blocking, and the loops below rely on EAGAIN to reach their
  // timed waits.
  set_non_blocking(fd_);
  const int yes = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

// Leaves -1 behind, so the moved-from stream's destructor doesn't close the socket that now
// belongs here.
Stream::Stream(Stream&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), limit_(other.limit_), stalled_(other.stalled_), ssl_(std::move(other.ssl_)) {}

Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    limit_ = other.limit_;
    stalled_ = other.stalled_;
    ssl_ = std::move(other.ssl_);
  }
  return *this;
}

// SSL_set_fd doesn't hand over the descriptor, so freeing the SSL object leaves the socket for
// this close.
Stream::~Stream() {
  if (fd_ >= 0) ::close(fd_);
}

result::Result<void> Stream::wait(short events) {
  // After a stall nothing more waits on this server: one stall, one limit.
  if (stalled_) return result::fail("the server didn't answer within {}", qel_protocol::plugin::seconds_text(limit_));
  // Each wait gets a fresh limit, so it bounds a silence rather than a whole transfer, which may
  // run far longer.
  auto ready = wait_ready(fd_, events, Clock::now() + limit_);
  if (!ready) return tl::unexpected(ready.error());
  if (*ready) return {};
  // Set on a timeout alone; a stop request or a failed poll returns above and leaves the stream
  // unmarked.
  stalled_ = true;
  return result::fail("the server didn't answer within {}", qel_protocol::plugin::seconds_text(limit_));
}

std::string Stream::failure(const char* doing, int ret) const {
  // Saved first, since the OpenSSL calls below may change errno.
  const int error = errno;
  switch (SSL_get_error(ssl_.get(), ret)) {
    case SSL_ERROR_ZERO_RETURN:
      return "the server ended the TLS session";
    case SSL_ERROR_SYSCALL:
      ERR_clear_error();
      // tls_call zeroes errno before each call, so a zero here means no system error happened and
      // the peer simply closed.
      return ret == 0 || error == 0 ? std::string("the server closed the connection") : std::strerror(error);
    default: {
      // Only a handshake that the certificate check ended is a certificate
      // failure: with `tls_accept_invalid_certs` the chain's errors stay in
      // the verify result of a handshake that failed for another reason.
      const unsigned long first = ERR_peek_error();
      // OpenSSL 3 reports a connection closed without close_notify as a library error instead of a
      // system one, so both cases are given the same text.
      if (ERR_GET_LIB(first) == ERR_LIB_SSL && ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        return "the server closed the connection";
      }
      const long verify = SSL_get_verify_result(ssl_.get());
      if (ERR_GET_LIB(first) == ERR_LIB_SSL && ERR_GET_REASON(first) == SSL_R_CERTIFICATE_VERIFY_FAILED &&
          verify != X509_V_OK) {
        ERR_clear_error();
        return fmt::format("{}: certificate verify failed: {}", doing, X509_verify_cert_error_string(verify));
      }
      return tls::error_text(fmt::format("{} failed", doing));
    }
  }
}

template <class F>
result::Result<int> Stream::tls_call(const char* doing, F&& call) {
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, so an entry left by an earlier call
    // could make this one look failed.
    ERR_clear_error();
    errno = 0;
    const int ret = call();
    if (ret > 0) return ret;
    const int reason = SSL_get_error(ssl_.get(), ret);
    // The direction comes from OpenSSL, not from the operation: a read may have to write first,
    // and a write may have to read.
    if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) {
      if (auto ready = wait(reason == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT); !ready)
        return tl::unexpected(ready.error());
      continue;
    }
    // The peer ended the session properly. A read passes this on as the end of the stream, while
    // the handshake and writes turn it into an error.
    if (reason == SSL_ERROR_ZERO_RETURN) return 0;
    return result::fail(failure(doing, ret));
  }
}

result::Result<void> Stream::start_tls(const tls::Config& config, const std::string& host, SSL_SESSION* session) {
  ERR_clear_error();
  ssl_.reset(SSL_new(config.get()));
  if (!ssl_ || !SSL_set_fd(ssl_.get(), fd_)) return result::fail(tls::error_text("can't start TLS"));
  in6_addr ip;
  // Certificates list IP addresses apart from names, and SNI doesn't allow address literals, so an
  // address is only checked and a name is both sent and checked.
  const bool literal = ::inet_pton(AF_INET, host.c_str(), &ip) == 1 || ::inet_pton(AF_INET6, host.c_str(), &ip) == 1;
  if (literal) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_.get(), host.c_str());
    SSL_set1_host(ssl_.get(), host.c_str());
  }
  // A session can only be offered before the handshake starts.
  if (session) SSL_set_session(ssl_.get(), session);
  auto done = tls_call("TLS handshake", [&] { return SSL_connect(ssl_.get()); });
  if (!done) return tl::unexpected(done.error());
  if (*done == 0) return result::fail("TLS handshake failed: the server ended the TLS session");
  return {};
}

result::Result<void> Stream::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    if (ssl_) {
      // SSL_write takes an int, so one call is capped at 1 << 30 bytes and the loop sends the
      // rest. A retry inside tls_call repeats the same pointer and size, as OpenSSL requires.
      const int size = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30));
      auto n = tls_call("TLS write", [&] { return SSL_write(ssl_.get(), bytes.data(), size); });
      if (!n) return tl::unexpected(n.error());
      if (*n == 0) return result::fail("the server ended the TLS session");
      bytes.remove_prefix(static_cast<std::size_t>(*n));
      continue;
    }
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // by default ends the process, instead of returning an error.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto ready = wait(POLLOUT); !ready) return ready;
    } else if (errno != EINTR) {
      return result::fail("{}", std::strerror(errno));
    }
  }
  return {};
}

// Returns as soon as some bytes are there, which may be fewer than asked for. It waits only when
// the socket has nothing yet.
result::Result<std::size_t> Stream::read_some(char* buffer, std::size_t size) {
  if (ssl_) {
    const int most = static_cast<int>(std::min<std::size_t>(size, 1 << 30));
    auto n = tls_call("TLS read", [&] { return SSL_read(ssl_.get(), buffer, most); });
    if (!n) return tl::unexpected(n.error());
    return static_cast<std::size_t>(*n);
  }
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto ready = wait(POLLIN); !ready) return tl::unexpected(ready.error());
    } else if (errno != EINTR) {
      return result::fail("{}", std::strerror(errno));
    }
  }
}

result::Result<void> Stream::finish() {
  if (ssl_) {
    // 0 means our close_notify went out and theirs hasn't come: enough.
    for (;;) {
      ERR_clear_error();
      const int ret = SSL_shutdown(ssl_.get());
      if (ret >= 0) break;
      const int reason = SSL_get_error(ssl_.get(), ret);
      if (reason != SSL_ERROR_WANT_READ && reason != SSL_ERROR_WANT_WRITE) return result::fail(failure("TLS shutdown", ret));
      if (auto ready = wait(reason == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT); !ready) return ready;
    }
  }
  ::shutdown(fd_, SHUT_WR);
  // What arrives here is thrown away; reading on serves only to reach the peer's end.
  char sink[4096];
  for (;;) {
    auto got = read_some(sink, sizeof sink);
    // The server may drop the connection without its own close_notify
    // once it has everything; what we sent is out either way. A server
    // that keeps it open without a word is a stall, though.
    if (!got) return stalled_ ? tl::unexpected(got.error()) : result::Result<void>();
    if (*got == 0) return {};
  }
}

Address Stream::local_address() const {
  Address out;
  // The full storage size goes in as the room available, and the kernel replaces it with the
  // address's real length.
  out.size = sizeof out.storage;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&out.storage), &out.size);
  return out;
}

Address Stream::peer_address() const {
  Address out;
  out.size = sizeof out.storage;
  ::getpeername(fd_, reinterpret_cast<sockaddr*>(&out.storage), &out.size);
  return out;
}

}  // namespace destination_ftp::stream
