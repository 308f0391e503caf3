#include "qel-protocol/plugin/stop.h"

#include <signal.h>

namespace qel_protocol::plugin {

namespace {

std::atomic<bool> g_stop{false};
std::atomic<bool> g_in_scope{false};

void end_by_sigterm() {
  ::signal(SIGTERM, SIG_DFL);
  ::raise(SIGTERM);
}

void on_sigterm(int) {
  if (!g_in_scope.load()) {
    end_by_sigterm();
    return;
  }
  g_stop.store(true);
}

}  // namespace

void stop_on_sigterm() {
  struct sigaction action {};
  action.sa_handler = on_sigterm;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
}

const std::atomic<bool>& stop_flag() { return g_stop; }

StopScope::StopScope() { g_in_scope.store(true); }

StopScope::~StopScope() {
  g_in_scope.store(false);
  if (g_stop.load()) end_by_sigterm();
}

}  // namespace qel_protocol::plugin
