#include "plugins/destination-ftp/stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>

namespace destination_ftp::stream {
namespace {

void set_idle_limit(int fd) {
  timeval limit{static_cast<time_t>(kIdleLimit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

std::string errno_text(int error) {
  if (error == EAGAIN || error == EWOULDBLOCK)
    return fmt::format("the server didn't answer within {} s", kIdleLimit.count());
  return std::strerror(error);
}

}  // namespace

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

bool Address::same_host(const Address& other) const {
  return storage.ss_family == other.storage.ss_family && host() == other.host();
}

result::Result<Stream> Stream::connect(const Address& address) {
  const int fd = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return result::fail("{}", std::strerror(errno));
  Stream stream(fd);
  if (::connect(fd, address.get(), address.size) != 0) {
    if (errno != EINPROGRESS) return result::fail("{}", std::strerror(errno));
    pollfd wait{fd, POLLOUT, 0};
    int ready;
    do ready = ::poll(&wait, 1, static_cast<int>(std::chrono::milliseconds(kConnectLimit).count()));
    while (ready < 0 && errno == EINTR);
    if (ready == 0) return result::fail("no connection within {} s", kConnectLimit.count());
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
    if (error != 0) return result::fail("{}", std::strerror(error));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return stream;
}

Stream::Stream(int fd) : fd_(fd) {
  set_idle_limit(fd_);
  const int yes = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

Stream::Stream(Stream&& other) noexcept : fd_(std::exchange(other.fd_, -1)), ssl_(std::move(other.ssl_)) {}

Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    ssl_ = std::move(other.ssl_);
  }
  return *this;
}

Stream::~Stream() {
  if (fd_ >= 0) ::close(fd_);
}

std::string Stream::failure(const char* doing, int ret) const {
  const int error = errno;
  switch (SSL_get_error(ssl_.get(), ret)) {
    case SSL_ERROR_ZERO_RETURN:
      return "the server ended the TLS session";
    case SSL_ERROR_SYSCALL:
      ERR_clear_error();
      return ret == 0 || error == 0 ? std::string("the server closed the connection") : errno_text(error);
    default: {
      // Only a handshake fails for the certificate; a connection whose
      // chain errors `AcceptAny` passed keeps them in its verify result.
      const long verify = SSL_get_verify_result(ssl_.get());
      if (!SSL_is_init_finished(ssl_.get()) && verify != X509_V_OK)
        return fmt::format("{}: certificate verify failed: {}", doing, X509_verify_cert_error_string(verify));
      return tls::error_text(fmt::format("{} failed", doing));
    }
  }
}

result::Result<void> Stream::start_tls(const tls::Config& config, const std::string& host, SSL_SESSION* session) {
  ERR_clear_error();
  ssl_.reset(SSL_new(config.get()));
  if (!ssl_ || !SSL_set_fd(ssl_.get(), fd_)) return result::fail(tls::error_text("can't start TLS"));
  in6_addr ip;
  const bool literal = ::inet_pton(AF_INET, host.c_str(), &ip) == 1 || ::inet_pton(AF_INET6, host.c_str(), &ip) == 1;
  if (literal) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_.get(), host.c_str());
    SSL_set1_host(ssl_.get(), host.c_str());
  }
  if (session) SSL_set_session(ssl_.get(), session);
  const int ret = SSL_connect(ssl_.get());
  if (ret != 1) return result::fail(failure("TLS handshake", ret));
  return {};
}

result::Result<void> Stream::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    if (ssl_) {
      ERR_clear_error();
      const int n = SSL_write(ssl_.get(), bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30)));
      if (n <= 0) return result::fail(failure("TLS write", n));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return result::fail(errno_text(errno));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  return {};
}

result::Result<std::size_t> Stream::read_some(char* buffer, std::size_t size) {
  for (;;) {
    if (ssl_) {
      ERR_clear_error();
      const int n = SSL_read(ssl_.get(), buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
      if (n > 0) return static_cast<std::size_t>(n);
      if (SSL_get_error(ssl_.get(), n) == SSL_ERROR_ZERO_RETURN) return 0;
      return result::fail(failure("TLS read", n));
    }
    const ssize_t n = ::recv(fd_, buffer, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return result::fail(errno_text(errno));
    return static_cast<std::size_t>(n);
  }
}

result::Result<void> Stream::finish() {
  if (ssl_) {
    ERR_clear_error();
    if (SSL_shutdown(ssl_.get()) < 0) return result::fail(failure("TLS shutdown", -1));
  }
  ::shutdown(fd_, SHUT_WR);
  char sink[4096];
  for (;;) {
    auto got = read_some(sink, sizeof sink);
    // The server may drop the connection without its own close_notify
    // once it has everything; what we sent is out either way.
    if (!got || *got == 0) return {};
  }
}

Address Stream::local_address() const {
  Address out;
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
