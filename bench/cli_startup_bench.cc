// Start-up of the qel program: `qel run --help`, and `qel compile` of a
// 1,000-report project (load, diagnostics, log file, up to the run engine).
// Each iteration starts the real program.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

namespace {

// Times whole processes: each iteration forks, executes the qel binary with its output sent to
// /dev/null, and waits for it to end. The help benchmark needs no files. The compile benchmark
// first writes a project into the temp directory, uses it for all its iterations and removes it at
// the end, so neither step is timed.
const std::string kQel = std::string(QEL_BINARY_DIR) + "/qel-cli/qel";

void run(std::vector<std::string> args) {
  args.insert(args.begin(), kQel);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    // execv wants a null-terminated array of mutable char pointers. They point into args, which
    // stays alive until the new program replaces this one.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
}

void RunHelp(benchmark::State& state) {
  for (auto _ : state) run({"run", "--help"});
}
BENCHMARK(RunHelp)->Unit(benchmark::kMillisecond);

std::filesystem::path thousand_reports() {
  const auto dir = std::filesystem::temp_directory_path() / "qel_bench_1000_reports";
  // The directory name is fixed, so whatever an interrupted run left there is cleared first.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "reports");
  std::ofstream(dir / "qel_project.yml") << "name: bench\n";
  for (int i = 0; i < 1000; ++i) {
    // i = 7 gives r0007.sql and r0007.yml, whose query entry points back at reports/r0007.sql.
    const auto name = fmt::format("r{:04}", i);
    std::ofstream(dir / "reports" / (name + ".sql")) << "select " << i << " as n\n";
    std::ofstream(dir / "reports" / (name + ".yml")) << fmt::format(
        "name: {}\nqueries:\n  - query: {}\n    path: reports/{}.sql\n", name, name, name);
  }
  return dir;
}

void CompileThousandReports(benchmark::State& state) {
  const auto dir = thousand_reports();
  for (auto _ : state) run({"-q", "compile", "--project-dir", dir.string()});
  std::filesystem::remove_all(dir);
}
BENCHMARK(CompileThousandReports)->Unit(benchmark::kMillisecond);

}  // namespace
