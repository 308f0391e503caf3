/*
 * Turns the first SIGINT or SIGTERM into shared state and an orderly end of the registered
 * children. A detached thread waits for the signal, publishes it through two atomics and an
 * eventfd, then signals the listed pids twice. It handles one signal and ends; the mask stays in
 * place.
 */
#include "qel-protocol/host/interrupt.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace qel_protocol::host {
namespace {

using namespace std::chrono_literals;

// Plugins get this long to end on SIGTERM before they are killed.
constexpr auto kEndGrace = 2s;

std::atomic<int> g_signal{0};
std::atomic<bool> g_stop{false};
int g_wake_fd = -1;  // set once, before the signal thread starts
std::mutex g_mutex;
std::vector<pid_t> g_children;  // under g_mutex

void end_children(int signal) {
  std::lock_guard lock(g_mutex);
  for (const pid_t pid : g_children) ::kill(pid, signal);
}

void wait_for_signals(sigset_t set) {
  int signal = 0;
  while (::sigwait(&set, &signal) != 0) {
  }
  // Stored before the stop flag, so whoever sees the flag set also finds the signal.
  g_signal.store(signal);
  g_stop.store(true);
  const std::uint64_t one = 1;
  (void)!::write(g_wake_fd, &one, sizeof one);
  end_children(SIGTERM);
  // Sleeps without the lock, so `child_reaped` can take ended children off the list before the
  // SIGKILL.
  std::this_thread::sleep_for(kEndGrace);
  end_children(SIGKILL);
}

}  // namespace

void watch_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  g_wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::thread(wait_for_signals, set).detach();
}

std::optional<int> interrupted() {
  const int signal = g_signal.load();
  if (signal == 0) return std::nullopt;
  return signal;
}

const std::atomic<bool>& stop_flag() { return g_stop; }

int wake_fd() { return g_wake_fd; }

void child_started(pid_t pid) {
  std::lock_guard lock(g_mutex);
  g_children.push_back(pid);
  // The signal thread may have gone through the list already.
  if (g_signal.load() != 0) ::kill(pid, SIGKILL);
}

// A pid left listed after reaping could be reused, and the signal would hit a stranger.
void child_reaped(pid_t pid) {
  std::lock_guard lock(g_mutex);
  g_children.erase(std::remove(g_children.begin(), g_children.end(), pid), g_children.end());
}

}  // namespace qel_protocol::host
