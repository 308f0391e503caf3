#pragma once
// Ends an SSH connection that has stopped moving, or that a signal asked
// to stop, while libssh waits on it. libssh's own time-out only ends one
// poll: an SFTP call waiting for its answer polls again and again, so a
// stalled server held a delivery for ever. The watchdog looks at the
// socket from a thread of its own (the kernel's count of bytes received
// and acknowledged) and shuts the socket down when nothing moved for the
// limit; libssh's wait then ends with an error.
//
//   watchdog::Watchdog dog(ssh_get_fd(session), limit);
//   ... libssh calls ...
//   if (dog.cut()) return fail(dog.reason());
//
// It also takes SIGTERM and SIGINT for the thread that runs libssh (whose
// polls would fail on an interrupted system call): after a signal the
// delivery stops at its next step and cleans up; a connection that then
// stays silent, or isn't done within `kStopGrace`, is cut.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>

namespace destination_sftp::watchdog {

/// What a stopping delivery gets to remove its partial file before the
/// host's own grace period (two seconds) ends.
inline constexpr std::chrono::milliseconds kStopGrace{1500};

enum class Cut { None, Stalled, Stopped };

/// Single owner; `cut` may be read from the owning thread at any time.
class Watchdog {
 public:
  /// Watches the connected socket `fd` (not owned) until destroyed.
  Watchdog(int fd, std::chrono::milliseconds idle_limit);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  Cut cut() const { return cut_.load(); }
  std::chrono::milliseconds limit() const { return limit_; }

 private:
  void run();

  int fd_;
  std::chrono::milliseconds limit_;
  std::atomic<Cut> cut_{Cut::None};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;  // under mutex_
  sigset_t blocked_;
  sigset_t previous_;
  std::thread thread_;
};

}  // namespace destination_sftp::watchdog
