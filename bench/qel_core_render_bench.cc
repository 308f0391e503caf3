// Rendering every query of a 1,000-report project in one binding: ten (or
// one) macro files of twenty macros each and one package, each query calling macros,
// run facts, var() and ref() of a lookup. The macro files are compiled once
// when the renderer is built; each render compiles only its own query.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <fstream>
#include <map>

#include "qel-core/render/renderer.h"

namespace {

namespace fs = std::filesystem;
using namespace qel_core::render;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

struct Project {
  fs::path root;
  std::vector<fs::path> macros;
  fs::path package;
  std::vector<std::pair<fs::path, std::string>> queries;
};

Project make_project(int macro_files) {
  Project p;
  std::string pattern = (fs::temp_directory_path() / "qel_render_bench_XXXXXX").string();
  p.root = mkdtemp(pattern.data());
  for (int f = 0; f < macro_files; ++f) {
    std::string text;
    for (int m = 0; m < 20; ++m) {
      text += fmt::format(
          "{{% macro m{0}_{1}(col, n=1) %}}\n  case when {{{{ col }}}} > {{{{ n }}}} then '{0}_{1}' else null end\n"
          "{{% endmacro %}}\n",
          f, m);
    }
    p.macros.push_back(fmt::format("macros/m{}.sql", f));
    write(p.root / p.macros.back(), text);
  }
  p.package = p.root / "pkg/macros.sql";
  write(p.package,
        "{% macro default__trunc(c) %}trunc({{ c }}){% endmacro %}\n"
        "{% macro postgres__trunc(c) %}date_trunc('day', {{ c }}){% endmacro %}\n");
  write(p.root / "lookups/regions.csv", "code,label\n1,North\n2,South\n3,East\n4,West\n");
  for (int r = 0; r < 1000; ++r) {
    fs::path path = fmt::format("reports/r{:04}.sql", r);
    std::string text = fmt::format(
        "-- report {0}\nselect o.id,\n  {{{{ m{1}_{2}('o.amount', n={0}) }}}} as band,\n"
        "  {{{{ dispatch('trunc', 'pkg')('o.created') }}}} as day\n"
        "from orders o\njoin {{{{ ref('regions') }}}} r on r.code = o.region\n"
        "where o.created >= '{{{{ run.date.add(days=-7) }}}}' and o.created < '{{{{ run.date }}}}'\n"
        "  and o.kind = '{{{{ var('kind') }}}}'\n"
        "{{% for c in ['a', 'b', 'c'] %}}  and o.{{{{ c }}}} is not null\n{{% endfor %}}",
        r, r % macro_files, r % 20);
    write(p.root / path, text);
    p.queries.emplace_back(path, text);
  }
  return p;
}

const Project& project(int macro_files) {
  static std::map<int, Project> projects;
  auto it = projects.find(macro_files);
  if (it == projects.end()) it = projects.emplace(macro_files, make_project(macro_files)).first;
  return it->second;
}

RenderSetup setup(const Project& p) {
  RenderSetup s;
  s.context.report = "bench";
  s.context.source_type = "postgres";
  s.context.date = date::sys_days(date::year(2024) / 3 / 31);
  s.context.calendar.tz = *qel_core::dates::parse_tz("UTC");
  s.vars = {{"kind", "retail"}};
  s.root = p.root;
  s.macros = p.macros;
  s.packages = {{"pkg", {p.package}}};
  s.project_name = "bench";
  qel_core::lookups::Lookup regions;
  regions.name = "regions";
  regions.file = "lookups/regions.csv";
  regions.columns = {{"code", qel_core::lookups::ColType::Integer}};
  s.lookups["regions"] = regions;
  return s;
}

// One binding: build the renderer, render all 1,000 queries. The argument
// is the number of macro files (twenty macros each), all imported by every query.
void BM_RenderProject(benchmark::State& state) {
  const Project& p = project(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto renderer = Renderer::create(setup(p));
    if (!renderer) {
      state.SkipWithError(renderer.error().to_string().c_str());
      return;
    }
    for (const auto& [path, text] : p.queries) {
      auto sql = renderer->render(path, text);
      if (!sql) {
        state.SkipWithError(sql.error().to_string().c_str());
        return;
      }
      bytes += sql->size();
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(p.queries.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_RenderProject)->Arg(10)->Arg(1)->Unit(benchmark::kMillisecond);

// Building the renderer alone: reading and compiling the macro files.
void BM_CreateRenderer(benchmark::State& state) {
  const Project& p = project(10);
  for (auto _ : state) {
    auto renderer = Renderer::create(setup(p));
    benchmark::DoNotOptimize(renderer);
  }
}
BENCHMARK(BM_CreateRenderer)->Unit(benchmark::kMicrosecond);

}  // namespace
