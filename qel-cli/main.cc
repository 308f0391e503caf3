// The `qel` program.

#include <csignal>

#include "qel-cli/app/startup.h"

int main(int argc, char** argv) {
  // A closed pipe is a write error to ignore, not a reason to die.
  std::signal(SIGPIPE, SIG_IGN);
  return qel_cli::app::main({argv, argv + argc});
}
