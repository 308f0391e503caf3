#!/usr/bin/env bash
# The whole road of one export: `qel run` of a report that selects
# 1,000,000 rows x 10 columns (see export_common.sh) from a table of a
# throwaway PostgreSQL server into a CSV file delivered to a local folder,
# against `psql -c "\copy (same query) to 'file.csv' csv header"`. Reports
# the best wall time of each, their ratio, and qel's peak memory: the
# resident memory of qel and every plugin process it started, summed at
# each sample. Both files must be identical. Both connect without TLS over
# loopback, so neither pays for encryption. Needs a release build:
#
#   cmake --preset release && cmake --build --preset release
#   bench/e2e_export_bench.sh [rows] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/export_common.sh

rows=${1:-1000000}
runs=${2:-3}
require_built "$qel" "$build/plugins/source-postgres/qel-source-postgres" "$build/plugins/format-csv/qel-format-csv"
export_server "$rows"
# The CSV is written with psql's line ending so the two files can be
# compared byte for byte.
project=$work/project
export_project "$project" csv export.csv 'line_ending: "\n"'

best_psql= best_qel= peak_kb=0 peak_anon_kb=0
for _ in $(seq "$runs"); do
  read -r t _ _ < <(measure psql "$conn" -X -q -c "\\copy ($query) to '$work/psql.csv' csv header")
  if [ -z "$best_psql" ] || less "$t" "$best_psql"; then best_psql=$t; fi
  read -r t kb anon_kb < <(measure "$qel" -q run --project-dir "$project")
  if [ -z "$best_qel" ] || less "$t" "$best_qel"; then best_qel=$t; fi
  if [ "$kb" -gt "$peak_kb" ]; then peak_kb=$kb; fi
  if [ "$anon_kb" -gt "$peak_anon_kb" ]; then peak_anon_kb=$anon_kb; fi
done

if ! cmp -s "$work/psql.csv" "$project/exports/export.csv"; then
  echo "the two CSV files differ:" >&2
  diff "$work/psql.csv" "$project/exports/export.csv" | head -n 8 >&2 || true
  exit 1
fi

awk -v rows="$rows" -v runs="$runs" -v psql="$best_psql" -v qel="$best_qel" -v kb="$peak_kb" -v anon="$peak_anon_kb" \
  -v bytes="$(stat -c %s "$work/psql.csv")" 'BEGIN {
  printf "%d rows x 10 columns to CSV (%.1f MB), best of %d runs\n", rows, bytes / 1048576, runs
  printf "  psql \\copy csv header: %8.3f s\n", psql
  printf "  qel run:               %8.3f s\n", qel
  printf "  qel / psql:            %8.2f (aim: 1.3 or less)\n", qel / psql
  printf "  qel peak memory, all processes summed: %.1f MB resident (aim: under 100 MB), %.1f MB anonymous\n", kb / 1024, anon / 1024
}'
