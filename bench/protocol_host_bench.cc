// The plugin host: starting a plugin (spawn, handshake, close), and a large
// result streamed from the test source through `execute` into a callback,
// against reading the very same frames from a file.

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <filesystem>

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include "qel-protocol/frame.h"
#include "qel-protocol/host/child.h"
#include "qel-protocol/host/process.h"
#include "qel-protocol/io.h"

namespace {

using namespace qel_protocol;  // NOLINT: a benchmark
namespace fs = std::filesystem;

constexpr std::int64_t kRows = 1'000'000;

// The test plugins are built beside the benchmarks: build/<preset>/test-plugins.
fs::path test_source() {
  // readlink doesn't terminate what it writes. The zeroed buffer, with its last byte held back,
  // keeps the text terminated.
  char self[PATH_MAX] = {};
  const auto n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  // A failed readlink returns -1 and gives an empty path, so the result becomes the relative path
  // test-plugins/qel-source-testsource.
  const fs::path exe(std::string(self, n > 0 ? static_cast<std::size_t>(n) : 0));
  return exe.parent_path().parent_path() / "test-plugins" / "qel-source-testsource";
}

// With "same" the source sends one batch over and over, so the cost of making rows stays out of
// the figures.
std::string query(std::int64_t rows) { return fmt::format("rows {} cols 10 batch 8192 same", rows); }

// Starts the plugin and opens it. There is no State here to report a failure to, so it throws, and
// the benchmarks that call it don't catch.
host::PluginProcess open_source() {
  auto plugin = host::PluginProcess::start(test_source(), nullptr);
  if (!plugin) throw std::runtime_error(plugin.error().to_string());
  if (!plugin->open({{"host", "bench"}}, true)) throw std::runtime_error("open failed");
  return std::move(*plugin);
}

void BM_StartHandshakeClose(benchmark::State& state) {
  for (auto _ : state) {
    auto plugin = host::PluginProcess::start(test_source(), nullptr);
    if (!plugin) {
      state.SkipWithError(plugin.error().to_string().c_str());
      return;
    }
    // Closing inside the loop makes shutdown part of the measured time.
    plugin->close();
  }
}
// The work happens largely in the child process, which this process's CPU time would miss, so
// wall-clock time is reported.
BENCHMARK(BM_StartHandshakeClose)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExecuteDecoded(benchmark::State& state) {
  // One plugin serves all iterations, so its start isn't timed.
  auto plugin = open_source();
  const std::string sql = query(state.range(0));
  for (auto _ : state) {
    // Reset for each execute, so that the check below compares one run's rows and not a running
    // sum.
    std::int64_t rows = 0;
    auto run = plugin.execute(sql, std::nullopt, [&](const auto&, columnar::RecordBatch batch) -> result::Result<void> {
      rows += batch.num_rows();
      return {};
    });
    if (!run || rows != state.range(0)) state.SkipWithError("wrong result");
  }
  // Counting rows as items makes the report show rows per second.
  state.SetItemsProcessed(state.iterations() * state.range(0));
  plugin.close();
}
BENCHMARK(BM_ExecuteDecoded)->Arg(kRows)->Unit(benchmark::kMillisecond)->UseRealTime();

// The spool-file path: payloads handed over undecoded.
void BM_ExecuteFrames(benchmark::State& state) {
  auto plugin = open_source();
  const std::string sql = query(state.range(0));
  for (auto _ : state) {
    std::size_t bytes = 0;
    auto run = plugin.execute_frames(sql, std::nullopt, [&](const auto&, const columnar::Buffer& payload) -> result::Result<void> {
      bytes += payload.size();
      return {};
    });
    if (!run) state.SkipWithError("execute failed");
    // The byte count isn't checked against anything, so this keeps the compiler from dropping the
    // sum.
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  plugin.close();
}
BENCHMARK(BM_ExecuteFrames)->Arg(kRows)->Unit(benchmark::kMillisecond)->UseRealTime();

// The ceiling of the transport: the test source's whole output for one
// execute read off its pipe in 1 MB reads, with no frames, threads or
// decoding (the plugin's start and exit included, about 2 ms).
void BM_PipeReadRaw(benchmark::State& state) {
  // The three requests are encoded once, outside the timed loop, and the same bytes are sent to
  // each child.
  io::MemorySink requests;
  {
    io::BufferedWriter out(requests);
    (void)frame::write_json(out, msg::Request{msg::Request::Hello{0, 0, "bench"}});
    (void)frame::write_json(out, msg::Request{msg::Request::Open{{{"host", "bench"}}, true}});
    (void)frame::write_json(out, msg::Request{msg::Request::Execute{query(state.range(0)), std::nullopt}});
  }
  std::vector<char> buffer(1 << 20);
  std::size_t total = 0;
  for (auto _ : state) {
    auto child = host::ChildProcess::spawn(test_source(), {}, std::nullopt);
    if (!child) {
      state.SkipWithError("spawn failed");
      return;
    }
    {
      // The block gives up the stdin handle before the reading starts. With the pipe closed the
      // child meets end of input after the execute, and its exit is what ends the read loop below.
      auto input = child->take_stdin();
      host::PipeSink sink(input.get());
      (void)sink.write(std::as_bytes(std::span(requests.bytes().data(), requests.bytes().size())));
    }
    auto output = child->take_stdout();
    // Starting again from zero leaves the size of one reply, not the sum over iterations, for the
    // MB counter.
    total = 0;
    // A return of 0 means the child's end of the pipe is closed; a negative return ends the loop
    // too.
    for (ssize_t n; (n = ::read(output.get(), buffer.data(), buffer.size())) > 0;) total += static_cast<std::size_t>(n);
    child->wait_exit(std::chrono::seconds(5));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["MB"] = static_cast<double>(total) / 1e6;
}
BENCHMARK(BM_PipeReadRaw)->Arg(kRows)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: the same A frames, recorded once to a file, read back and
// decoded the way `execute` decodes them.
void BM_ReadFramesFromFile(benchmark::State& state) {
  // The process id in the name keeps two concurrent runs from overwriting each other's recording.
  const fs::path path = fs::temp_directory_path() / fmt::format("qel-host-bench-{}.frames", ::getpid());
  {
    auto plugin = open_source();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    io::FdSink sink(fd);
    io::BufferedWriter out(sink);
    // Each payload is framed again on its way to the file, so the file holds Arrow frames only.
    // Returning the write's result lets a failed write fail the run.
    auto run = plugin.execute_frames(query(state.range(0)), std::nullopt,
                                     [&](const auto&, const columnar::Buffer& payload) { return frame::write_arrow(out, payload.span()); });
    ::close(fd);
    plugin.close();
    if (!run) {
      state.SkipWithError("recording failed");
      return;
    }
  }
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    io::FdSource source(fd);
    io::BufferedReader in(source);
    std::int64_t rows = 0;
    for (;;) {
      // End of file arrives as a failed read. A damaged frame would stop the loop in the same way,
      // and the row count after it tells the two apart.
      auto frame = frame::read_frame(in);
      if (!frame) break;
      // std::get throws on any other kind of frame; the recording above wrote none.
      auto decoded = frame::decode_batches(std::get<frame::Frame::Arrow>(frame->value).payload);
      for (const auto& batch : decoded->batches) rows += batch.num_rows();
    }
    ::close(fd);
    if (rows != state.range(0)) state.SkipWithError("wrong row count");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  fs::remove(path);
}
BENCHMARK(BM_ReadFramesFromFile)->Arg(kRows)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
