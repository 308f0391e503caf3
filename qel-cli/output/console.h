#pragma once
// Where the console output goes and what the terminal allows: the printer's
// view of the process's standard streams, replaceable in tests (a pipe, a
// pseudo-terminal).
//
//   Console console = Console::process();
//   write_line(console.out, "    Error  no project");

#include <istream>
#include <string_view>

namespace qel_cli::output {

struct Console {
  int out = 1;
  int err = 2;
  std::istream* in = nullptr;  // answers to prompts
  bool out_tty = false;
  bool err_tty = false;
  bool no_color = false;  // NO_COLOR set to a non-empty value
  bool dumb = false;      // TERM=dumb: no colour, no cursor movement
  bool utf8 = true;       // the locale's character set is UTF-8

  /// The process's own streams and environment.
  static Console process();
};

/// Whether the locale named by LC_ALL, else LC_CTYPE, else LANG (each may
/// be null) uses UTF-8; none set is the "C" locale, which is ASCII.
bool utf8_locale(const char* lc_all, const char* lc_ctype, const char* lang);

/// Writes all of `text` to `fd` under one process-wide lock; errors (a closed
/// pipe included) are ignored.
void write_fd(int fd, std::string_view text);

/// Columns of the terminal on `fd`, 80 when it can't be told.
std::size_t terminal_width(int fd);

}  // namespace qel_cli::output
