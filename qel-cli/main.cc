// The `qel` program.

#include <csignal>
#include <cstdio>
#include <exception>

#include "qel-cli/app/startup.h"
#include "qel-protocol/host/interrupt.h"

int main(int argc, char** argv) {
  // A closed pipe is a write error to ignore, not a reason to die.
  std::signal(SIGPIPE, SIG_IGN);
  // SIGINT and SIGTERM end the plugins and stop the run (before any thread starts).
  qel_protocol::host::watch_signals();
  try {
    return qel_cli::app::main({argv, argv + argc});
  } catch (const std::exception& e) {
    // No input leads here: this is a bug of the program.
    std::fprintf(stderr, "qel: internal error: %s\n", e.what());
    return 101;
  }
}
