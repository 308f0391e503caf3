// Renders a 500-line SQL template (macro calls, loops, filters) compiled
// once; jinja_render_bench.py times Python's Jinja2 on the same file.
#include <fstream>
#include <sstream>

#include <benchmark/benchmark.h>

#include "jinja/environment.h"

namespace {

std::string read_template() {
  std::ifstream in(QEL_SOURCE_DIR "/bench/jinja_render_bench.sql.j2");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void BM_RenderSqlTemplate(benchmark::State& state) {
  jinja::Environment env;
  env.set_keep_trailing_newline(true);
  auto tmpl = env.template_from_named_str("bench.sql", read_template());
  if (!tmpl) {
    state.SkipWithError(tmpl.error().to_string().c_str());
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = tmpl->render();
    bytes = out ? out->size() : 0;
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  auto out = tmpl->render();
  if (!out) state.SkipWithError(out.error().to_string().c_str());
}
BENCHMARK(BM_RenderSqlTemplate)->Unit(benchmark::kMicrosecond);

}  // namespace
