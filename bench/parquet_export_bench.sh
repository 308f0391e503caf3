#!/usr/bin/env bash
# The whole road of one export to Parquet: `qel run` of a report that
# selects 1,000,000 rows x 10 columns (see export_common.sh) from a
# throwaway PostgreSQL server into a Parquet file, against the same run to
# CSV. Reports the best wall time of each and their ratio, qel's peak memory
# in the Parquet run (qel and every plugin process it started, summed at
# each sample), and the file's size against the file parquet-wasm (the
# Rust Parquet writer, from npm) writes from the same rows with SNAPPY.
# Needs a release build and the npm tools (scripts/setup):
#
#   cmake --preset release && cmake --build --preset release
#   bench/parquet_export_bench.sh [rows] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/export_common.sh

rows=${1:-1000000}
runs=${2:-3}
require_built "$qel" "$build/plugins/source-postgres/qel-source-postgres" \
  "$build/plugins/format-csv/qel-format-csv" "$build/plugins/format-parquet/qel-format-parquet"
export_server "$rows"
export_project "$work/csv" csv export.csv
export_project "$work/parquet" parquet export.parquet

best_csv= best_parquet= peak_kb=0 peak_anon_kb=0
for _ in $(seq "$runs"); do
  read -r t _ _ < <(measure "$qel" -q run --project-dir "$work/csv")
  if [ -z "$best_csv" ] || less "$t" "$best_csv"; then best_csv=$t; fi
  read -r t kb anon_kb < <(measure "$qel" -q run --project-dir "$work/parquet")
  if [ -z "$best_parquet" ] || less "$t" "$best_parquet"; then best_parquet=$t; fi
  if [ "$kb" -gt "$peak_kb" ]; then peak_kb=$kb; fi
  if [ "$anon_kb" -gt "$peak_anon_kb" ]; then peak_anon_kb=$anon_kb; fi
done

ours=$work/parquet/exports/export.parquet
theirs=$work/parquet-wasm.parquet
read_rows=$(node libs/parquet/tests/parquet_js_oracle.mjs rewrite "$ours" "$theirs" |
  /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)["rows"])')
if [ "$read_rows" != "$rows" ]; then
  echo "parquet-wasm read $read_rows rows from our file, not $rows" >&2
  exit 1
fi

awk -v rows="$rows" -v runs="$runs" -v csv="$best_csv" -v parquet="$best_parquet" -v kb="$peak_kb" \
  -v anon="$peak_anon_kb" -v ours="$(stat -c %s "$ours")" -v theirs="$(stat -c %s "$theirs")" \
  -v csv_bytes="$(stat -c %s "$work/csv/exports/export.csv")" 'BEGIN {
  printf "%d rows x 10 columns, best of %d runs\n", rows, runs
  printf "  qel run to CSV (%.1f MB):      %8.3f s\n", csv_bytes / 1048576, csv
  printf "  qel run to Parquet (%.1f MB):   %8.3f s\n", ours / 1048576, parquet
  printf "  Parquet / CSV time:            %8.2f (aim: 1.1 or less)\n", parquet / csv
  printf "  file size / parquet-wasm (%.1f MB): %.3f (aim: 1.1 or less)\n", theirs / 1048576, ours / theirs
  printf "  qel peak memory to Parquet, all processes summed: %.1f MB resident (aim: under 100 MB), %.1f MB anonymous\n", kb / 1024, anon / 1024
}'
