/*
 * Carries the FTP dialogue over one stream. connect() hands back a connection already greeted with
 * 220, command() writes a line and takes its answer from reply(), and reply() is built on line().
 * Bytes read past a line end wait in buffer_, so replies have to be read through the same object,
 * in the order of the commands. start_tls() switches the stream underneath to TLS and then runs
 * two more commands over it.
 */
#include "plugins/destination-ftp/control.h"

#include <netdb.h>

#include <cctype>
#include <cstring>
#include <memory>

#include <fmt/core.h>

namespace destination_ftp::control {
namespace {

// Longer reply lines than this are no FTP server's.
constexpr std::size_t kMaxLine = 64 * 1024;

bool is_code(std::string_view line) {
  return line.size() >= 3 && std::isdigit(static_cast<unsigned char>(line[0])) &&
         std::isdigit(static_cast<unsigned char>(line[1])) && std::isdigit(static_cast<unsigned char>(line[2]));
}

}  // namespace

result::Result<Control> Control::connect(const std::string& host, std::uint16_t port,
                                         std::chrono::milliseconds idle_limit) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int resolved = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (resolved != 0) return result::fail("can't resolve {}: {}", host, ::gai_strerror(resolved));
  // Frees the address list on every return below, the successful one included.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
  if (!found) return result::fail("can't resolve {}", host);

  std::string last_error;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    stream::Address address;
    std::memcpy(&address.storage, a->ai_addr, a->ai_addrlen);
    address.size = a->ai_addrlen;
    auto stream = stream::Stream::connect(address, idle_limit);
    if (!stream) {
      last_error = stream.error().message;
      continue;
    }
    Control control(std::move(*stream));
    // A server that accepts the connection but greets with another code counts as a failed
    // address, and the next one is tried.
    auto greeting = control.reply();
    // 120: "ready in a few minutes", then the real greeting.
    while (greeting && greeting->code == 120) greeting = control.reply();
    if (greeting && greeting->code == 220) return control;
    last_error = greeting ? greeting->text : greeting.error().message;
  }
  return result::fail("can't connect to {}:{}: {}", host, port, last_error);
}

result::Result<std::string> Control::line() {
  for (;;) {
    if (const auto end = buffer_.find('\n'); end != std::string::npos) {
      std::string out = buffer_.substr(0, end);
      // What follows the newline stays buffered: "220 a\r\n331 b\r\n" gives "220 a" now and "331
      // b" on the next call, without another read.
      buffer_.erase(0, end + 1);
      if (!out.empty() && out.back() == '\r') out.pop_back();
      return out;
    }
    // Reached only while no newline is buffered, so a line that never ends can't grow the buffer
    // without bound.
    if (buffer_.size() > kMaxLine) return result::fail("the server sent a reply line of over {} bytes", kMaxLine);
    char chunk[4096];
    auto got = stream_.read_some(chunk, sizeof chunk);
    if (!got) return tl::unexpected(got.error());
    if (*got == 0) return result::fail("the server closed the connection");
    buffer_.append(chunk, *got);
  }
}

result::Result<Reply> Control::reply() {
  auto first = line();
  if (!first) return tl::unexpected(first.error());
  if (!is_code(*first)) return result::fail("the server sent no FTP reply: {}", *first);
  // is_code() has vouched for three digits, so stoi can't throw here.
  Reply out{std::stoi(first->substr(0, 3)), *first};
  if (first->size() > 3 && (*first)[3] == '-') {
    // A multi-line reply ends with the same code followed by a space.
    const std::string end = first->substr(0, 3) + " ";
    for (;;) {
      auto next = line();
      if (!next) return tl::unexpected(next.error());
      // Lines in between may start with anything else: after "211-Features", " UTF8" is skipped
      // and "211 End" ends the reply.
      if (next->starts_with(end) || *next == first->substr(0, 3)) {
        out.text = *next;
        break;
      }
    }
  }
  return out;
}

result::Result<Reply> Control::command(std::string_view line) {
  if (auto sent = stream_.write_all(fmt::format("{}\r\n", line)); !sent) return tl::unexpected(sent.error());
  return reply();
}

result::Result<void> Control::start_tls(const tls::Config& config, const std::string& host) {
  auto auth = command("AUTH TLS");
  if (!auth) return tl::unexpected(auth.error());
  if (auth->code != 234) return result::fail("{}", auth->text);
  if (auto started = stream_.start_tls(config, host, nullptr); !started) return started;
  // PBSZ has to come before PROT; PROT P asks for encrypted data connections.
  for (const char* step : {"PBSZ 0", "PROT P"}) {
    auto answer = command(step);
    if (!answer) return tl::unexpected(answer.error());
    if (answer->code != 200) return result::fail("{}", answer->text);
  }
  return {};
}

}  // namespace destination_ftp::control
