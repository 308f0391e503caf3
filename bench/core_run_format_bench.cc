// Formatting streams each spool file to the format plugin one batch at a
// time: a result set of a million rows (100 batches of 10,000, an id and a
// name) through the test format plugin, which reads every batch.
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "columnar/builder.h"
#include "columnar/ipc.h"
#include "qel-core/run/formatting.h"

namespace {

namespace fs = std::filesystem;
using namespace qel_core;  // NOLINT: a benchmark

// Writes one large Arrow file, then times the engine's format step on it, with a Ui that drops
// what it is told. The project, report and output structs are filled by hand rather than loaded
// from disk. The plugin is given as a local path in the build tree, so the test plugin must be
// built before this runs. The spool file is written once, ahead of the loop, and serves every
// iteration.
class SilentUi : public run::Ui {
 public:
  void step(bool, std::string_view, std::string_view, std::optional<std::chrono::nanoseconds>) override {}
  void warn(std::string_view) override {}
  void compiled(const run::BindingPlan&) override {}
  run::SetChoice choose_set(std::string_view, const std::vector<std::string>&) override { return std::nullopt; }
  run::LogSink plugin_log() override { return [](std::string_view, std::string_view) {}; }
};

// Writes the spool file and returns the record that describes it, in place of an executed
// statement.
run::Produced spool(const fs::path& path, int batches, int rows) {
  auto schema = columnar::schema({columnar::field("id", columnar::int64()), columnar::field("name", columnar::utf8())});
  auto out = columnar::ipc::FileWriter::create(path.string(), schema);
  for (int b = 0; b < batches; ++b) {
    columnar::Int64Builder ids;
    columnar::StringBuilder names;
    for (int r = 0; r < rows; ++r) {
      // Ids run on across batches: with 10,000 rows per batch, b = 2 and r = 5 give 20005.
      ids.append(b * rows + r);
      names.append(r % 7 == 0 ? "a somewhat longer customer name" : "short");
    }
    (void)out->write(*columnar::RecordBatch::make(schema, rows, {ids.finish(), names.finish()}));
  }
  (void)out->close();
  // Both factors are widened before they are multiplied, so the row count is worked out in 64
  // bits.
  return run::Produced{"orders", path, "orders", std::nullopt, schema,
                       static_cast<std::uint64_t>(batches) * static_cast<std::uint64_t>(rows), std::nullopt};
}

void BM_FormatMillionRows(benchmark::State& state) {
  // The process id keeps the directories of benchmarks running at the same time apart.
  const fs::path dir = fs::temp_directory_path() / fmt::format("qel-format-bench-{}", ::getpid());
  fs::create_directories(dir / ".spool");
  project::Project project;
  project.root = dir;
  project::PluginRequirement plugin;
  plugin.kind = qel_protocol::Kind::Format;
  plugin.name = "testformat";
  plugin.source.where = project::PluginSource::Local{(fs::path(QEL_BINARY_DIR) / "test-plugins/qel-format-testformat").string()};
  project.plugins.push_back(plugin);
  project::Report report;
  project::Output output;
  output.format = "testformat";
  const std::vector<run::Produced> produced = {spool(dir / ".spool/0.arrow", 100, 10000)};
  SilentUi ui;
  for (auto _ : state) {
    // New in each iteration, so nothing recorded by one pass carries over into the next.
    run::Outputs outputs;
    auto failed = run::format({project, report, output, produced, dir, "out.txt", {}}, ui, outputs);
    // The result is set on failure and holds the error text; an empty one means success.
    if (failed) state.SkipWithError(failed->c_str());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(produced[0].rows));
  fs::remove_all(dir);
}
BENCHMARK(BM_FormatMillionRows)->Unit(benchmark::kMillisecond);

}  // namespace
