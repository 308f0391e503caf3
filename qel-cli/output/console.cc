/*
 * Finds out what the process's streams can do and writes text to them. `Console::process` takes a
 * snapshot of terminal state and environment, so later changes to either don't show in it. Writes
 * from different threads share one lock.
 */
#include "qel-cli/output/console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

#include "qel-cli/output/prompt_input.h"

namespace qel_cli::output {

namespace {

// A local static is built on first use, so the lock is ready even for output during static
// initialization.
std::mutex& output_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

bool utf8_locale(const char* lc_all, const char* lc_ctype, const char* lang) {
  std::string name;
  // The first value that is set and not empty decides alone: LC_ALL=C gives false even when LANG
  // is en_US.UTF-8.
  for (const char* value : {lc_all, lc_ctype, lang}) {
    if (value != nullptr && *value != '\0') {
      name = value;
      break;
    }
  }
  // "en_US.UTF-8", "C.utf8", "de_DE.UTF-8@euro": the codeset follows the dot.
  const auto dot = name.find('.');
  if (dot == std::string::npos) return false;
  // In "de_DE.UTF-8@euro" the dot is at 5 and the @ at 11, which leaves 5 characters, "UTF-8".
  // Without an @ the length is huge and substr stops at the end.
  std::string codeset = name.substr(dot + 1, name.find('@', dot) - dot - 1);
  codeset.erase(std::remove(codeset.begin(), codeset.end(), '-'), codeset.end());
  std::transform(codeset.begin(), codeset.end(), codeset.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return codeset == "utf8";
}

Console Console::process() {
  const char* no_color = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  return Console{.out = STDOUT_FILENO,
                 .err = STDERR_FILENO,
                 .in = &prompt_input(),
                 .out_tty = ::isatty(STDOUT_FILENO) == 1,
                 .err_tty = ::isatty(STDERR_FILENO) == 1,
                 .no_color = no_color != nullptr && *no_color != '\0',
                 .dumb = term != nullptr && std::string_view(term) == "dumb",
                 .utf8 = utf8_locale(std::getenv("LC_ALL"), std::getenv("LC_CTYPE"), std::getenv("LANG"))};
}

void write_fd(int fd, std::string_view text) {
  // Held until the whole text is out, so partial writes from two threads can't mix, even across
  // descriptors.
  const std::lock_guard guard(output_lock());
  while (!text.empty()) {
    const auto n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // Any other error drops the rest of the text silently.
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::size_t terminal_width(int fd) {
  winsize size{};
  // Anything but a terminal, or one that reports zero columns, counts as 80 wide.
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

}  // namespace qel_cli::output
