#include "qel-cli/output/console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "qel-cli/output/prompt_input.h"

namespace qel_cli::output {

namespace {

std::mutex& output_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

Console Console::process() {
  const char* no_color = std::getenv("NO_COLOR");
  return Console{.out = STDOUT_FILENO,
                 .err = STDERR_FILENO,
                 .in = &prompt_input(),
                 .out_tty = ::isatty(STDOUT_FILENO) == 1,
                 .err_tty = ::isatty(STDERR_FILENO) == 1,
                 .no_color = no_color != nullptr && *no_color != '\0'};
}

void write_fd(int fd, std::string_view text) {
  const std::lock_guard guard(output_lock());
  while (!text.empty()) {
    const auto n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::size_t terminal_width(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

}  // namespace qel_cli::output
