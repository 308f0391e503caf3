#pragma once
// Runs a program of the build the way a user would, with its standard output
// and error caught in files.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qel-cli/tests/support.h"

namespace qel_cli::testing_support {

struct Ran {
  int status = -1;
  std::string out, err;
};

/// Environment changes: a value sets the variable, none removes it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

inline std::filesystem::path qel_program() {
  return std::filesystem::path(QEL_BINARY_DIR) / "qel-cli" / "qel";
}

/// Runs `argv` in `cwd` with standard input from /dev/null.
inline Ran run_program(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                       const EnvChanges& env = {}) {
  const auto out_path = cwd / ".out";
  const auto err_path = cwd / ".err";
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    // The console's marks (·, →) depend on the locale; tests expect UTF-8
    // unless they say otherwise.
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_CTYPE");
    ::setenv("LANG", "C.UTF-8", 1);
    for (const auto& [name, value] : env) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  Ran ran{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), read_file(out_path),
          read_file(err_path)};
  std::filesystem::remove(out_path);
  std::filesystem::remove(err_path);
  return ran;
}

/// `qel` with `args`.
inline Ran run_qel(std::vector<std::string> args, const std::filesystem::path& cwd,
                   const EnvChanges& env = {}) {
  args.insert(args.begin(), qel_program().string());
  return run_program(args, cwd, env);
}

/// A copy of the fixture project `name` in a scratch directory; returns the
/// scratch directory, the project is `name` below it. A plugin the fixture
/// has installed is this build's program of that name: `run` starts the
/// format plugin to check its options.
inline std::filesystem::path with_fixture(const std::string& name) {
  namespace fs = std::filesystem;
  const auto dir = scratch_dir();
  fs::copy(fs::path(QEL_SOURCE_DIR) / "qel-cli" / "tests" / "projects" / name, dir / name,
           fs::copy_options::recursive);
  const auto installed = dir / name / "qel_deps" / "plugins";
  const std::pair<const char*, const char*> built[] = {{"qel-format-csv", "format-csv"},
                                                       {"qel-source-postgres", "source-postgres"}};
  for (const auto& [program, folder] : built) {
    if (fs::exists(installed / program))
      fs::copy_file(fs::path(QEL_BINARY_DIR) / "plugins" / folder / program, installed / program,
                    fs::copy_options::overwrite_existing);
  }
  return dir;
}

}  // namespace qel_cli::testing_support
