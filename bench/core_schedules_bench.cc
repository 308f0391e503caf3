// Loading a project of 500 reports whose every Binding two schedules run:
// the schedule phase renders each Binding's destination path once per
// schedule; the template checks read each file once.
#include <fstream>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "qel-core/project/loader.h"

namespace {

namespace fs = std::filesystem;

// Generates a project on disk and times the loader with and without a schedules file, so the gap
// between the two figures is the cost of the schedules. The argument, 0 or 1, decides both whether
// schedules.yml is written and what the final check expects. Both schedules select tag:daily,
// which each generated report carries, so the first report's first binding must list two of them,
// or none.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

fs::path make_project(int reports, bool scheduled) {
  std::string pattern = (fs::temp_directory_path() / "qel_bench_XXXXXX").string();
  fs::path root = mkdtemp(pattern.data());
  write(root / "qel_project.yml", "name: bench\ndefault_profile: warehouse\n");
  write(root / "dependencies.yml", "sources: [postgres]\nformats: [csv]\n");
  write(root / "profiles.yml", "sources:\n  warehouse:\n    target: dev\n    targets: {dev: {type: postgres}}\n");
  std::string macros;
  // fmt halves doubled braces: m = 3 writes `{% macro m3(x) %}coalesce({{ x }}, 3){% endmacro %}`.
  for (int m = 0; m < 20; ++m)
    macros += fmt::format("{{% macro m{0}(x) %}}coalesce({{{{ x }}}}, {0}){{% endmacro %}}\n", m);
  write(root / "macros/helpers.sql", macros);
  for (int r = 0; r < reports; ++r) {
    const std::string name = fmt::format("r{:03}", r);
    // Four braces shrink to two, so the path keeps `{{ run.report }}`, `{{ run.schedule }}` and
    // the date as expressions for the loader, while `{0}` is filled in here.
    write(root / "reports" / name / (name + ".yml"),
          fmt::format("name: {0}\ntags: [daily]\nqueries: [{0}_q]\n"
                      "output: {{destination: {{profile: local, path: \"out/{{{{ run.report }}}}/"
                      "{{{{ run.schedule }}}}_{{{{ run.date.yyyymmdd }}}}.csv\"}}}}\n",
                      name));
    // The remainder keeps calls within the 20 macros defined above, m0 to m19: report 27 calls m7.
    // Raising one number means checking the other.
    write(root / "reports" / name / (name + "_q.sql"),
          fmt::format("select {{{{ m{} ('a') }}}} from t where d = '{{{{ run.date }}}}'\n", r % 20));
  }
  // One schedule uses cron and the other an rrule, so both notations are loaded.
  if (scheduled)
    write(root / "schedules.yml",
          "- {name: morning, select: 'tag:daily', cron: '0 6 * * *'}\n"
          "- {name: evening, select: 'tag:daily', rrule: 'FREQ=DAILY;BYHOUR=18'}\n");
  return root;
}

void BM_LoadScheduledProject(benchmark::State& state) {
  const int reports = 500;
  const bool scheduled = state.range(0) != 0;
  fs::path root = make_project(reports, scheduled);
  qel_core::project::LoadOptions options;
  options.profiles_dir = root;
  for (auto _ : state) benchmark::DoNotOptimize(qel_core::project::load(root, options));
  auto loaded = qel_core::project::load(root, options);
  // The order matters: the project is tested before it is dereferenced.
  if (!loaded.project || !loaded.diagnostics.items.empty() ||
      loaded.project->schedules.size() != (scheduled ? 2u : 0u) ||
      loaded.project->reports.front().bindings.front().schedules.size() != (scheduled ? 2u : 0u))
    state.SkipWithError("the generated project didn't load cleanly");
  state.counters["reports"] = reports;
  fs::remove_all(root);
}
BENCHMARK(BM_LoadScheduledProject)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
