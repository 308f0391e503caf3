// A source plugin streaming rows through the serve loop to a reading
// harness over real pipes: rows/s end to end, and the plugin's peak memory
// (which must follow the batch size, not the row count).

#include <limits.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include "qel-protocol/tests/plugin_child.h"

namespace {

using namespace qel_protocol;  // NOLINT: a benchmark

// The test plugins are built beside the benchmarks: build/<preset>/test-plugins.
std::string test_source() {
  char self[PATH_MAX] = {};
  const auto n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  const std::filesystem::path exe(std::string(self, n > 0 ? static_cast<std::size_t>(n) : 0));
  return (exe.parent_path().parent_path() / "test-plugins" / "qel-source-testsource").string();
}

/// Sends one execute and reads its reply, decoding every batch; returns rows.
std::int64_t run(testing::PluginChild& child, const std::string& sql) {
  child.send(msg::Request{msg::Request::Execute{sql, std::nullopt}});
  std::int64_t rows = 0;
  for (;;) {
    auto frame = child.read();
    if (!frame) return -1;
    if (auto* arrow = std::get_if<frame::Frame::Arrow>(&frame->value)) {
      auto decoded = frame::decode_batches(arrow->payload);
      if (!decoded) return -1;
      for (const auto& batch : decoded->batches) rows += batch.num_rows();
      continue;
    }
    auto reply = msg::Response::from_json(std::get<frame::Frame::Json>(frame->value).value);
    if (!reply) return -1;
    if (reply->get<msg::Response::ResultEnd>()) return rows;
    if (reply->get<msg::Response::Error>()) return -1;
  }
}

void serve_rows(benchmark::State& state, const char* extra) {
  const std::int64_t rows = state.range(0);
  const std::string sql = fmt::format("rows {} cols 10 batch 8192{}", rows, extra);
  testing::PluginChild child(test_source());
  child.send(msg::Request{msg::Request::Hello{0, 0, "bench"}});
  if (!child.reply().get<msg::Response::Hello>()) state.SkipWithError("no hello");
  for (auto _ : state) {
    if (run(child, sql) != rows) state.SkipWithError("wrong row count");
  }
  state.SetItemsProcessed(state.iterations() * rows);
  child.close_input();
  child.wait();
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  state.counters["plugin_max_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The source makes every row: the cost of a real source's rows included.
void BM_ServeRows(benchmark::State& state) { serve_rows(state, ""); }
BENCHMARK(BM_ServeRows)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The source sends one batch over and over: the serve loop and pipes alone.
void BM_ServeSameBatch(benchmark::State& state) { serve_rows(state, " same"); }
BENCHMARK(BM_ServeSameBatch)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
