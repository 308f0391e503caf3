#include "qel-protocol/plugin/stop.h"

#include <signal.h>

#include <atomic>

namespace qel_protocol::plugin::stop {
namespace {

std::atomic<int> g_watches{0};
std::atomic<int> g_signal{0};

static_assert(std::atomic<int>::is_always_lock_free, "used from a signal handler");

void on_signal(int signal) {
  if (g_watches.load() > 0) {
    g_signal.store(signal);
    return;
  }
  // Nobody cleans up: end as the default action would. The signal is
  // blocked while its handler runs and arrives again on return.
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

}  // namespace

void install() {
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  // Blocking calls go on after the handler; the waits that must notice a
  // signal poll in slices.
  action.sa_flags = SA_RESTART;
  for (const int signal : {SIGTERM, SIGINT}) {
    // A signal the plugin was started ignoring (qel as a background job)
    // stays ignored, and one the program handles itself (the PostgreSQL
    // source cancels its statement first) keeps its handler.
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_DFL) continue;
    ::sigaction(signal, &action, nullptr);
  }
}

std::optional<int> requested() {
  const int signal = g_signal.load();
  if (signal == 0) return std::nullopt;
  return signal;
}

Watch::Watch() { g_watches.fetch_add(1); }
Watch::~Watch() { g_watches.fetch_sub(1); }

}  // namespace qel_protocol::plugin::stop
