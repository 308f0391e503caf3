#include "qel-cli/output/prompt_input.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <streambuf>
#include <system_error>

#include "qel-protocol/host/interrupt.h"
#include "qel-protocol/util.h"

namespace qel_cli::output {
namespace {

namespace host = qel_protocol::host;

// Reads a descriptor, waiting on it and on the interrupt's wake descriptor
// together: a signal ends the input at once.
class InterruptibleBuffer : public std::streambuf {
 public:
  explicit InterruptibleBuffer(int fd) : fd_(fd) {}

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    for (;;) {
      if (host::interrupted()) return traits_type::eof();
      pollfd fds[2] = {{fd_, POLLIN, 0}, {host::wake_fd(), POLLIN, 0}};
      if (::poll(fds, fds[1].fd >= 0 ? 2 : 1, -1) < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category());  // the stream's badbit
      }
      if (fds[0].revents == 0) continue;  // woken: the signal is looked at above
      const ssize_t got = ::read(fd_, buffer_, sizeof buffer_);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got < 0) throw std::system_error(errno, std::generic_category());
      if (got == 0) return traits_type::eof();
      setg(buffer_, buffer_, buffer_ + got);
      return traits_type::to_int_type(*gptr());
    }
  }

 private:
  int fd_;
  char buffer_[4096];
};

}  // namespace

std::istream& prompt_input() {
  static InterruptibleBuffer buffer(STDIN_FILENO);
  static std::istream stream(&buffer);
  return stream;
}

std::optional<std::string> interruption() {
  const auto signal = host::interrupted();
  if (!signal) return std::nullopt;
  return qel_protocol::util::interrupted_by(*signal);
}

}  // namespace qel_cli::output
