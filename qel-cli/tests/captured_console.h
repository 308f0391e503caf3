#pragma once
// A printer console whose standard output and error are files of the test,
// read back as text.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "qel-cli/output/console.h"
#include "qel-cli/tests/support.h"

namespace qel_cli::testing_support {

class CapturedConsole {
 public:
  explicit CapturedConsole(const std::filesystem::path& dir, std::string input = "")
      : out_path_(dir / "stdout"), err_path_(dir / "stderr"), input_(std::move(input)) {
    out_ = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    err_ = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  }
  ~CapturedConsole() {
    ::close(out_);
    ::close(err_);
  }
  CapturedConsole(const CapturedConsole&) = delete;
  CapturedConsole& operator=(const CapturedConsole&) = delete;

  /// As a terminal would be seen when `tty` is set (colour and bar decisions).
  output::Console console(bool tty = false, bool no_color = false, bool dumb = false, bool utf8 = true) {
    return output::Console{.out = out_,
                           .err = err_,
                           .in = &input_,
                           .out_tty = tty,
                           .err_tty = tty,
                           .no_color = no_color,
                           .dumb = dumb,
                           .utf8 = utf8};
  }
  std::string out() const { return read_file(out_path_); }
  std::string err() const { return read_file(err_path_); }

 private:
  std::filesystem::path out_path_, err_path_;
  int out_ = -1, err_ = -1;
  std::istringstream input_;
};

}  // namespace qel_cli::testing_support
