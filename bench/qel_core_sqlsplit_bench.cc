/*
 * Times the splitter on scripts of 1 to 16,384 statements and checks that it finds as many as were
 * generated.
 */
#include <string>

#include <benchmark/benchmark.h>

#include "qel-core/sqlsplit.h"

namespace {

// A script of `n` statements with the constructs that hide semicolons.
std::string make_script(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    s += "-- step " + std::to_string(i) + "\n";
    // Four semicolons are hidden, in the string, the quoted name, the dollar-quoted body and the
    // nested comment. Only the last one ends the statement.
    s += "select 'a;b''c', E'it\\'s', \"col;x\", $$ body; $$ /* note; /* inner */ */ from t where id = $1;\n\n";
  }
  return s;
}

void BM_Split(benchmark::State& state) {
  const std::string script = make_script(static_cast<int>(state.range(0)));
  std::size_t count = 0;
  for (auto _ : state) {
    auto statements = qel_core::sqlsplit::split(script);
    count = statements.size();
    benchmark::DoNotOptimize(statements);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * script.size()));
  if (count != static_cast<std::size_t>(state.range(0))) state.SkipWithError("wrong statement count");
}
BENCHMARK(BM_Split)->Range(1, 1 << 14);

}  // namespace
