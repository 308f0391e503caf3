#include "plugins/destination-sftp/watchdog.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <utility>

#include "qel-protocol/plugin/stop.h"

namespace destination_sftp::watchdog {
namespace {

using Clock = std::chrono::steady_clock;
namespace stop = qel_protocol::plugin::stop;

// How often the thread looks; a signal or a stall is acted on this soon.
constexpr std::chrono::milliseconds kLook{50};
// After a signal, a connection silent this long isn't going to let the
// delivery clean up: cut it.
constexpr std::chrono::milliseconds kStopSilence{500};

/// Bytes received and bytes the server acknowledged so far; nothing moves
/// on a socket the kernel can't tell about.
std::pair<std::uint64_t, std::uint64_t> moved(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return {0, 0};
  return {info.tcpi_bytes_received, info.tcpi_bytes_acked};
}

}  // namespace

Watchdog::Watchdog(int fd, std::chrono::milliseconds idle_limit) : fd_(fd), limit_(idle_limit) {
  // The thread starts with the signals open and takes them; the owner's
  // thread, in libssh's polls, blocks them until the watchdog ends.
  thread_ = std::thread([this] { run(); });
  sigemptyset(&blocked_);
  sigaddset(&blocked_, SIGTERM);
  sigaddset(&blocked_, SIGINT);
  pthread_sigmask(SIG_BLOCK, &blocked_, &previous_);
}

Watchdog::~Watchdog() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  wake_.notify_one();
  thread_.join();
  // A signal that came meanwhile is handled here, by the same handler.
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void Watchdog::run() {
  auto last = moved(fd_);
  auto last_change = Clock::now();
  std::optional<Clock::time_point> stop_seen;
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, kLook, [this] { return done_; })) {
    const auto now = Clock::now();
    if (const auto current = moved(fd_); current != last) {
      last = current;
      last_change = now;
    }
    Cut why = Cut::None;
    if (stop::requested()) {
      if (!stop_seen) stop_seen = now;
      if (now - last_change >= kStopSilence || now - *stop_seen >= kStopGrace) why = Cut::Stopped;
    } else if (now - last_change >= limit_) {
      why = Cut::Stalled;
    }
    if (why != Cut::None) {
      cut_.store(why);
      ::shutdown(fd_, SHUT_RDWR);
      return;
    }
  }
}

}  // namespace destination_sftp::watchdog
