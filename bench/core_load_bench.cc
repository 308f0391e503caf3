// Loading a large project: 1,000 reports in 100 folders with 2,000 SQL files.
#include <fstream>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "qel-core/project/loader.h"

namespace {

namespace fs = std::filesystem;
using qel_core::project::LoadOptions;

// Generates a throwaway project on disk and times the loader on it. The settings text grows while
// the folders are written, so qel_project.yml is saved only after that loop. One root serves as
// both project and profiles directory. A last, untimed load must give no diagnostics, one entry
// per generated folder and two sets, so a load that stops early can't pass as a fast one.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

fs::path make_project(int folders, int reports_per_folder) {
  // mkdtemp replaces the six X characters in place, so it needs a writable buffer rather than a
  // temporary path.
  std::string pattern = (fs::temp_directory_path() / "qel_bench_XXXXXX").string();
  fs::path root = mkdtemp(pattern.data());
  std::string settings = "name: bench\ndefault_profile: warehouse\nvars: {region: eu}\nreports:\n";
  for (int f = 0; f < folders; ++f) {
    std::string folder = fmt::format("f{:02}", f);
    // Doubled braces are fmt's escape for single ones: f = 7 gives `f07:` with `+tags: [f07]` and
    // `+vars: {folder: 7}`.
    settings += fmt::format("  {}:\n    +tags: [{}]\n    +vars: {{folder: {}}}\n", folder, folder, f);
    for (int r = 0; r < reports_per_folder; ++r) {
      std::string name = fmt::format("r{:02}_{:02}", f, r);
      fs::path dir = root / "reports" / folder;
      // f = 3 and r = 4 give r03_04.yml, which lists the queries r03_04_head and r03_04_lines;
      // their SQL files are written beside it.
      write(dir / (name + ".yml"),
            fmt::format("name: {0}\ntags: [daily]\nvars: {{limit: {1}}}\nqueries:\n"
                        "  - {0}_head\n  - {0}_lines\noutput: {{format: csv}}\n",
                        name, r));
      write(dir / (name + "_head.sql"), fmt::format("select * from head where id = {}\n", r));
      // This text doesn't pass through fmt, so its doubled braces reach the file unchanged as a
      // template expression.
      write(dir / (name + "_lines.sql"), "select * from lines where region = '{{ var(\"region\") }}'\n");
    }
  }
  write(root / "qel_project.yml", settings);
  write(root / "dependencies.yml", "sources: [postgres]\nformats: [csv]\n");
  write(root / "sets.yml", "monthly: {profile: warehouse}\nweekly: {vars: {days: 7}}\n");
  write(root / "profiles.yml",
        "sources:\n  warehouse:\n    target: dev\n    targets: {dev: {type: postgres}}\n");
  return root;
}

void BM_LoadProject(benchmark::State& state) {
  const int folders = 100, per_folder = 10;
  fs::path root = make_project(folders, per_folder);
  LoadOptions options;
  options.profiles_dir = root;
  for (auto _ : state) benchmark::DoNotOptimize(qel_core::project::load(root, options));
  auto loaded = qel_core::project::load(root, options);
  if (!loaded.project || !loaded.diagnostics.items.empty() ||
      loaded.project->folders.size() != static_cast<std::size_t>(folders) ||
      loaded.project->sets.size() != 2)
    state.SkipWithError("the generated project didn't load cleanly");
  state.counters["reports"] = folders * per_folder;
  fs::remove_all(root);
}
BENCHMARK(BM_LoadProject)->Unit(benchmark::kMillisecond);

}  // namespace
