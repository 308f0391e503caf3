#include "plugins/source-postgres/cancel.h"

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace source_postgres::cancel {
namespace {

// The cancel object of the watched connection, and how many signal
// handlers are using one. A handler ends the process, so a count above
// zero never goes down again.
std::atomic<PGcancel*> g_watched{nullptr};
std::atomic<int> g_cancelling{0};

// Within the host's grace before it kills a plugin.
constexpr unsigned kCancelLimitSeconds = 1;

void on_signal(int signal) {
  g_cancelling.fetch_add(1);
  // The client documents this call as safe in a signal handler with the
  // error buffer on the handler's stack.
  if (PGcancel* cancel = g_watched.load()) {
    // The request opens a connection of its own, which a server gone
    // silent would keep waiting; SIGALRM's default action ends the wait
    // (and the process) if it isn't answered in time.
    ::alarm(kCancelLimitSeconds);
    char error[256];
    PQcancel(cancel, error, sizeof error);
    ::alarm(0);
  }
  // The handler was reset on entry: the signal, blocked until we return,
  // then ends the process as it would have without us.
  ::raise(signal);
}

}  // namespace

void install() {
  struct sigaction action {};
  action.sa_handler = on_signal;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGTERM, SIGINT}) {
    // A signal the plugin was started ignoring (qel as a background job
    // ignores SIGINT) stays ignored.
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    ::sigaction(signal, &action, nullptr);
  }
}

Watch::Watch(PGconn* conn) : cancel_(PQgetCancel(conn)) {
  if (cancel_ != nullptr) g_watched.store(cancel_);
}

Watch::~Watch() {
  if (cancel_ == nullptr) return;
  PGcancel* mine = cancel_;
  g_watched.compare_exchange_strong(mine, nullptr);
  // A handler that may have taken our object ends the process: wait for
  // that rather than free what it reads.
  while (g_cancelling.load() != 0) ::sched_yield();
  PQfreeCancel(cancel_);
}

}  // namespace source_postgres::cancel
