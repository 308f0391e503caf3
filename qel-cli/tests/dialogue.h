#pragma once
// A `Prompter` over a given input whose questions land in a memory file, for
// the tests of the init questions.

#include <sys/mman.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "qel-cli/init/prompter.h"

namespace qel_cli::testing_support {

/// A prompter over `input` whose questions land in a memory file.
class Dialogue {
 public:
  explicit Dialogue(std::string input)
      : in_(std::move(input)), err_(::memfd_create("questions", 0)), prompter_(in_, err_, -1) {}
  ~Dialogue() { ::close(err_); }
  init::Prompter& prompter() { return prompter_; }
  /// Everything asked so far.
  std::string asked() const {
    std::string text(static_cast<std::size_t>(::lseek(err_, 0, SEEK_CUR)), '\0');
    EXPECT_EQ(::pread(err_, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    return text;
  }

 private:
  std::istringstream in_;
  int err_;
  init::Prompter prompter_;
};

}  // namespace qel_cli::testing_support
