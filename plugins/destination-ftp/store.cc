/*
 * Uploads one local file over a fresh data connection while the control connection carries
 * commands and replies. Passive mode connects before STOR goes out; active mode listens before
 * STOR and accepts after the server's 1xx reply. TLS, when configured, starts after that, followed
 * by the copy loop, the end of the data stream and the server's final reply. Every failure says
 * whether the server may hold the file, and that answer turns true once STOR is accepted.
 */
#include "plugins/destination-ftp/store.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/core.h>

#include "qel-protocol/plugin/stop.h"
#include "qel-protocol/util.h"

namespace destination_ftp::store {
namespace {

using Fail = tl::unexpected<Failure>;

Fail fail(std::string text, bool created, bool stalled = false) {
  return Fail(Failure{std::move(text), created, stalled});
}

/// The port of a 227 "(h1,h2,h3,h4,p1,p2)" or 229 "(|||port|)" reply.
std::optional<int> announced_port(const control::Reply& reply) {
  const auto open = reply.text.find('(');
  // When no opening bracket was found, this search starts at npos and finds nothing either, so the
  // check below covers both.
  const auto close = reply.text.find(')', open);
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  const std::string inside = reply.text.substr(open + 1, close - open - 1);
  if (reply.code == 229) {
    // For "(|||6446|)" the inside is "|||6446|": the first digit is at index 3 and atoi stops at
    // the closing bar, giving 6446. The range is left to the caller.
    const auto digits = inside.find_first_of("0123456789");
    if (digits == std::string::npos) return std::nullopt;
    return std::atoi(inside.c_str() + digits);
  }
  int n[6];
  if (std::sscanf(inside.c_str(), "%d,%d,%d,%d,%d,%d", &n[0], &n[1], &n[2], &n[3], &n[4], &n[5]) != 6)
    return std::nullopt;
  // The port comes as two numbers, high part first: "4,1" gives 4 * 256 + 1 = 1025. The four host
  // numbers are parsed but not used.
  return n[4] * 256 + n[5];
}

// Changes the port alone and keeps the host, in network byte order. Any family other than AF_INET
// is handled as IPv6.
void set_port(stream::Address& address, int port) {
  if (address.storage.ss_family == AF_INET)
    reinterpret_cast<sockaddr_in*>(&address.storage)->sin_port = htons(static_cast<std::uint16_t>(port));
  else
    reinterpret_cast<sockaddr_in6*>(&address.storage)->sin6_port = htons(static_cast<std::uint16_t>(port));
}

/// Passive: the server announces a port; we connect to it on the control
/// connection's own server address, never to an address the reply names.
tl::expected<stream::Stream, Failure> open_passive(control::Control& control) {
  auto address = control.stream().peer_address();
  // A PASV reply can only express an IPv4 address, so any other family asks with EPSV, whose reply
  // holds just a port.
  const bool v4 = address.storage.ss_family == AF_INET;
  auto reply = control.command(v4 ? "PASV" : "EPSV");
  if (!reply) return fail(reply.error().message, false);
  // A reply with another code yields no port, so a refusal and an unreadable answer end in the
  // same check and both report the server's text.
  const auto port = reply->code == (v4 ? 227 : 229) ? announced_port(*reply) : std::nullopt;
  if (!port || *port <= 0 || *port > 65535) return fail(reply->text, false);
  set_port(address, *port);
  auto data = stream::Stream::connect(address, control.stream().idle_limit());
  if (!data) return fail(fmt::format("can't open the data connection: {}", data.error().message), false);
  return std::move(*data);
}

// Owns the listening socket. The caller holds it from the PORT or EPRT command until the server
// has connected, and its destructor closes it on every way out.
class Listener {
 public:
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
};

/// Active: we listen on the control connection's local address and the
/// server connects to us.
tl::expected<void, Failure> listen_active(control::Control& control, Listener& listener) {
  auto address = control.stream().local_address();
  // Port 0 lets the kernel choose a free port at bind; getsockname below finds out which one.
  set_port(address, 0);
  listener.fd = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener.fd < 0 || ::bind(listener.fd, address.get(), address.size) != 0 || ::listen(listener.fd, 1) != 0)
    return fail(fmt::format("can't listen for the data connection: {}", std::strerror(errno)), false);
  auto bound = address;
  // getsockname reads the size as the room available, so it is set to the whole storage first.
  bound.size = sizeof bound.storage;
  ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&bound.storage), &bound.size);
  std::string command;
  if (bound.storage.ss_family == AF_INET) {
    std::string host = bound.host();
    for (char& c : host)
      if (c == '.') c = ',';
    command = fmt::format("PORT {},{},{}", host, bound.port() / 256, bound.port() % 256);
  } else {
    command = fmt::format("EPRT |2|{}|{}|", bound.host(), bound.port());
  }
  auto reply = control.command(command);
  if (!reply) return fail(reply.error().message, false);
  if (reply->code != 200) return fail(reply->text, false);
  return {};
}

// Runs after the server accepted STOR, so every failure here reports the file as possibly created.
// Waiting for readiness first puts the time limit and the stop check ahead of accept4.
tl::expected<stream::Stream, Failure> accept_active(control::Control& control, Listener& listener) {
  auto ready = stream::wait_ready(listener.fd, POLLIN, std::chrono::steady_clock::now() + stream::kConnectLimit);
  if (!ready) return fail(ready.error().message, true);
  if (!*ready) return fail("the server didn't open the data connection", true);
  stream::Address from;
  from.size = sizeof from.storage;
  const int fd = ::accept4(listener.fd, reinterpret_cast<sockaddr*>(&from.storage), &from.size, SOCK_CLOEXEC);
  if (fd < 0) return fail(fmt::format("can't accept the data connection: {}", std::strerror(errno)), true);
  // The Stream owns the descriptor from here, so a connection refused by the host check below is
  // closed on return.
  stream::Stream data(fd, control.stream().idle_limit());
  // Only the server may hand us its data connection.
  if (!from.same_host(control.stream().peer_address()))
    return fail(fmt::format("the data connection came from {}, not from the server", from.host()), true);
  return data;
}

}  // namespace

tl::expected<void, Failure> store(control::Control& control, const std::string& name, int local_fd,
                                  const std::string& local_path, const Mode& mode) {
  // A stop that came before the STOR leaves an earlier file as it was.
  if (const auto signal = qel_protocol::plugin::stop::requested())
    return fail(qel_protocol::util::interrupted_by(*signal), false);
  std::optional<stream::Stream> data;
  Listener listener;
  if (mode.passive) {
    auto opened = open_passive(control);
    if (!opened) return tl::unexpected(opened.error());
    data.emplace(std::move(*opened));
  } else if (auto listening = listen_active(control, listener); !listening) {
    return listening;
  }

  // Sent only once the data connection is open or its listener is announced, because the server
  // may use it as soon as it reads STOR.
  auto accepted = control.command("STOR " + name);
  if (!accepted) return fail(accepted.error().message, false);
  // A 150 gives 150 / 100 = 1 and goes on; a 550 gives 5 and fails with nothing to clean up.
  if (accepted->code / 100 != 1) return fail(accepted->text, false);

  // From here on the server holds a file of that name, complete or not.
  const auto broken = [&](std::string text) -> Fail {
    // Read before the reset below, which destroys the data stream and its stall flag.
    const bool stalled = (data && data->stalled()) || control.stream().stalled();
    // Closing the data connection ends the transfer for the server, so it can send the reply read
    // next.
    data.reset();
    // The server's account of the transfer says more than our side's, but
    // a stalled server gives none, and a stop is ours to explain.
    if (!stalled) {
      auto final = control.reply();
      if (final && final->code >= 400 && !qel_protocol::plugin::stop::requested()) text = final->text;
    }
    // Reading that reply may itself have stalled the control connection, so its flag is asked
    // again.
    return fail(std::move(text), true, stalled || control.stream().stalled());
  };
  if (!mode.passive) {
    auto opened = accept_active(control, listener);
    if (!opened) return broken(opened.error().text);
    data.emplace(std::move(*opened));
  }
  // The handshake offers the control connection's TLS session, which some FTP servers demand as
  // proof that both connections belong to one client.
  if (mode.tls)
    if (auto secured = data->start_tls(*mode.tls, mode.host, control.stream().session()); !secured)
      return broken(secured.error().message);

  std::vector<char> piece(kPieceBytes);
  for (;;) {
    if (const auto signal = qel_protocol::plugin::stop::requested())
      return broken(qel_protocol::util::interrupted_by(*signal));
    const ssize_t got = ::read(local_fd, piece.data(), piece.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return broken(fmt::format("can't read {}: {}", local_path, std::strerror(errno)));
    // An empty local file gets here on the first read and still completes as an empty upload.
    if (got == 0) break;
    if (auto sent = data->write_all({piece.data(), static_cast<std::size_t>(got)}); !sent)
      return broken(sent.error().message);
  }
  // Closing our side is what marks the end of the file, so it has to come before waiting for the
  // final reply.
  if (auto finished = data->finish(); !finished) return broken(finished.error().message);
  data.reset();
  auto final = control.reply();
  if (!final) return fail(final.error().message, true, control.stream().stalled());
  if (final->code / 100 != 2) return fail(final->text, true);
  return {};
}

}  // namespace destination_ftp::store
