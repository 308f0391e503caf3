// Reading a 100,000-row, 10-column lookup from XLSX and from CSV, raw rows
// and typed tables. bench/qel_core_lookups_bench.py times openpyxl
// (read-only mode) and Python's csv module on the same files.
//
//   build/release/bench/qel_core_lookups_bench   (writes the files to /tmp first)

#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "qel-core/lookups/csv.h"
#include "qel-core/lookups/read.h"
#include "qel-core/lookups/sheet.h"
#include "xlsx/workbook.h"

namespace {

namespace fs = std::filesystem;
namespace lk = qel_core::lookups;

constexpr int kRows = 100'000;
const fs::path kDir = fs::temp_directory_path() / "qel-lookups-bench";

// The same rows as the XLSX fixture: ints, texts, floats, booleans.
fs::path csv_file() {
  fs::path p = kDir / "big.csv";
  if (fs::exists(p)) return p;
  fs::create_directories(kDir);
  std::ofstream out(p);
  out << "c0,c1,c2,c3,c4,c5,c6,c7,c8,c9\n";
  for (int r = 0; r < kRows; ++r)
    out << fmt::format("{},name {},{},code{},{},{},x{},2.25,const,{}\n", r, r, r * 1.5, r % 97,
                       r % 2 == 0 ? "true" : "false", r * 7, r, r - 5);
  return p;
}

fs::path xlsx_file() {
  fs::path p = kDir / "big.xlsx";
  if (fs::exists(p)) return p;
  fs::create_directories(kDir);
  std::string cmd = fmt::format("/usr/bin/python3 {}/qel-core/lookups/tests/workbooks.py big {} {}",
                                QEL_SOURCE_DIR, p.string(), kRows);
  if (std::system(cmd.c_str()) != 0) return {};
  return p;
}

long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Runs first, so that its peak RSS shows what streaming the sheet costs
// without keeping rows: far below the 45 MB of the sheet's XML.
void BM_XlsxStreamOnly(benchmark::State& state) {
  fs::path p = xlsx_file();
  if (p.empty()) return state.SkipWithError("python3-openpyxl is missing");
  for (auto _ : state) {
    auto book = xlsx::Workbook::open(p);
    auto reader = book->sheet(0);
    xlsx::Row row;
    std::size_t cells = 0;
    for (auto more = reader->next(row); more && *more; more = reader->next(row))
      cells += row.cells.size();
    if (cells != 10 * (kRows + 1)) state.SkipWithError("bad read");
  }
  state.counters["rows/s"] = benchmark::Counter(kRows, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss_kib()) / 1024;
}
BENCHMARK(BM_XlsxStreamOnly)->Unit(benchmark::kMillisecond);

void BM_CsvRawRows(benchmark::State& state) {
  fs::path p = csv_file();
  for (auto _ : state) {
    auto rows = lk::read_csv(p);
    if (!rows || rows->rows.size() != kRows) state.SkipWithError("bad read");
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows/s"] = benchmark::Counter(kRows, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_CsvRawRows)->Unit(benchmark::kMillisecond);

void BM_CsvTypedTable(benchmark::State& state) {
  fs::path p = csv_file();
  lk::Lookup l;
  l.name = "big";
  l.file = p.string();
  l.columns = {{"c0", lk::ColType::Integer}, {"c2", lk::ColType::Number},
               {"c4", lk::ColType::Boolean}};
  for (auto _ : state) {
    auto t = lk::read("/", l);
    if (!t) state.SkipWithError(t.error().message.c_str());
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_CsvTypedTable)->Unit(benchmark::kMillisecond);

void BM_XlsxRawRows(benchmark::State& state) {
  fs::path p = xlsx_file();
  if (p.empty()) return state.SkipWithError("python3-openpyxl is missing");
  for (auto _ : state) {
    auto rows = lk::read_sheet(p, std::nullopt);
    if (!rows || rows->rows.size() != kRows) state.SkipWithError("bad read");
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows/s"] = benchmark::Counter(kRows, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss_kib()) / 1024;
}
BENCHMARK(BM_XlsxRawRows)->Unit(benchmark::kMillisecond);

}  // namespace
