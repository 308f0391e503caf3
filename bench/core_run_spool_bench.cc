// The run engine's statement execution: a large result from the test source
// streamed into its spool file, frame by frame, as a real run does. Reports
// rows per second and the process's peak resident memory, which must stay
// at a few batches whatever the result's size.

#include <limits.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include "columnar/ipc.h"
#include "qel-core/run/session.h"

namespace {

namespace fs = std::filesystem;
using namespace qel_core::run;  // NOLINT: a benchmark

// Runs one statement through a plugin session and measures how fast its result reaches the spool
// file. The plugin is located from this executable's own path: two directories up, then into
// test-plugins, so both must stay in the same build tree. After the timing, the file is reopened
// and its rows are counted against the number asked for, and then the directory is removed.
fs::path test_source() {
  char self[PATH_MAX] = {};
  const auto n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  const fs::path exe(std::string(self, n > 0 ? static_cast<std::size_t>(n) : 0));
  return exe.parent_path().parent_path() / "test-plugins" / "qel-source-testsource";
}

class SilentUi : public Ui {
 public:
  void step(bool, std::string_view, std::string_view, std::optional<std::chrono::nanoseconds>) override {}
  void warn(std::string_view) override {}
  void compiled(const BindingPlan&) override {}
  SetChoice choose_set(std::string_view, const std::vector<std::string>&) override { return std::nullopt; }
  LogSink plugin_log() override { return {}; }
};

// ru_maxrss is a high-water mark for the whole process and never falls. The small size therefore
// has to run before the large one, or its figure would show the larger run's peak. RUSAGE_SELF
// leaves out child processes.
double peak_rss_mb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

void BM_ExecuteStatementIntoSpool(benchmark::State& state) {
  const auto rows = static_cast<std::uint64_t>(state.range(0));
  const fs::path dir = fs::temp_directory_path() / fmt::format("qel-spool-bench-{}", ::getpid());
  fs::create_directories(dir / ".spool");
  Session session(test_source(), dir, Json{{"host", "bench"}}, {}, false);
  SilentUi ui;
  // The statement text carries the size: for the first argument it reads `rows 100000 cols 10
  // batch 8192`.
  const Statement statement{"q", "q.sql", 1, fmt::format("rows {} cols 10 batch 8192", rows), true,
                            qel_core::sqlsplit::StatementKind::Read};
  std::vector<Produced> produced;
  for (auto _ : state) {
    // Emptied first, so that produced[0] below belongs to the latest iteration.
    produced.clear();
    if (auto ok = execute_statement(ui, session, dir, 0, statement, std::nullopt, produced); !ok) {
      state.SkipWithError(ok.error().message.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rows));
  state.counters["spool_MB"] = static_cast<double>(fs::file_size(dir / ".spool/0.arrow")) / 1e6;
  // Read before the file is reopened, so that reading it back can't raise the peak.
  state.counters["peak_rss_MB"] = peak_rss_mb();
  auto file = columnar::ipc::FileReader::open_path((dir / ".spool/0.arrow").string());
  std::int64_t read_back = 0;
  // If the file fails to open, the loop is skipped and the check below reports it.
  for (int i = 0; file && i < file->num_record_batches(); ++i) read_back += file->read_record_batch(i)->num_rows();
  if (!file || produced.empty() || produced[0].rows != rows || read_back != static_cast<std::int64_t>(rows))
    state.SkipWithError("the spool file doesn't hold the result");
  fs::remove_all(dir);
}
// Wall time is used because CPU time would miss the time spent waiting for data. Each size runs
// exactly once.
BENCHMARK(BM_ExecuteStatementIntoSpool)->Arg(100'000)->Arg(5'000'000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
