#!/usr/bin/env bash
# The whole road of one export: `qel run` of a report that selects
# 1,000,000 rows x 10 columns (integers, a decimal, a float, text, a date, a
# timestamp, text that needs quoting) from a table of a throwaway PostgreSQL
# server into a CSV file delivered to a local folder, against
# `psql -c "\copy (same query) to 'file.csv' csv header"`. Reports the best
# wall time of each, their ratio, and qel's peak memory: the resident memory
# of qel and every plugin process it started, summed at each sample (every
# 10 ms), since the processes peak at different moments. Resident memory
# counts the pages of memory-mapped files too (the spool files qel reads
# back), which the kernel can drop at will, so the peak of the anonymous
# part (heap and stacks, RssAnon) is shown beside it. Both files must be
# identical. Both connect without TLS over loopback, so neither pays for
# encryption.
#
# With `fixed_width` as the third argument the same rows also go to a
# fixed-width file (every column laid out by width or PIC clause), and that
# run is timed against the CSV run of qel itself, with its own peak memory.
# With `parquet` they go to a Parquet file instead, timed the same way, and
# the file's size is set against the file parquet-wasm (the Rust Parquet
# writer, from npm; scripts/setup installs it) writes from the same rows
# with SNAPPY. Needs a release build:
#
#   cmake --preset release && cmake --build --preset release
#   bench/e2e_export_bench.sh [rows] [runs] [fixed_width|parquet]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

rows=${1:-1000000}
runs=${2:-3}
extra=${3:-}
build=$root/build/release
qel=$build/qel-cli/qel
for program in "$qel" "$build/plugins/source-postgres/qel-source-postgres" \
  "$build/plugins/format-csv/qel-format-csv" "$build/plugins/format-fixed_width/qel-format-fixed_width" \
  "$build/plugins/format-parquet/qel-format-parquet"; do
  [ -x "$program" ] || { echo "build $program first (cmake --build --preset release)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/qel-export-bench.XXXXXX)
server=$(mktemp -d /tmp/qel-pg-bench.XXXXXX)
rmdir "$server"
trap 'scripts/pg-throwaway stop "$server" >/dev/null; rm -rf "$work"' EXIT
server_env=$(scripts/pg-throwaway start "$server")
eval "$server_env"

export PGPASSWORD=$QEL_TEST_PG_PASSWORD
conn="host=$QEL_TEST_PG_HOST port=$QEL_TEST_PG_PORT user=$QEL_TEST_PG_USER dbname=$QEL_TEST_PG_DB sslmode=disable"
psql "$conn" -X -q -v ON_ERROR_STOP=1 <<EOF
create table bench_rows as
select g::int8 as id,
       (g % 1000)::int4 as small,
       (g * 1.25)::numeric(12, 2) as price,
       (g + 0.5) / 7.0::float8 as ratio,  -- never whole: psql shows 1 where Arrow shows 1.0
       'customer-' || g as name,
       md5(g::text) as code,
       date '2024-01-01' + (g % 3650) as day,
       timestamp '2024-01-01' + g * interval '1 second' as at,
       (g % 5)::int2 as bucket,
       case when g % 10 = 0 then 'a, "b"' else 'plain' end as note
from generate_series(1, $rows) g;
vacuum analyze bench_rows;
EOF
query="select * from bench_rows order by id"

# The project: one report, its CSV written with psql's line ending so the
# two files can be compared byte for byte.
project=$work/project
mkdir -p "$project/reports"
cat >"$project/qel_project.yml" <<EOF
name: export_bench
default_profile: bench
sources:
  - {name: postgres, local: $build/plugins/source-postgres/qel-source-postgres}
formats:
  - {name: csv, local: $build/plugins/format-csv/qel-format-csv}
  - {name: fixed_width, local: $build/plugins/format-fixed_width/qel-format-fixed_width}
  - {name: parquet, local: $build/plugins/format-parquet/qel-format-parquet}
EOF
cat >"$project/profiles.yml" <<EOF
sources:
  bench:
    target: dev
    targets:
      dev:
        type: postgres
        host: "$QEL_TEST_PG_HOST"
        port: "$QEL_TEST_PG_PORT"
        user: "$QEL_TEST_PG_USER"
        password: "{{ env_var('QEL_SECRET_BENCH_PASSWORD') }}"
        database: "$QEL_TEST_PG_DB"
        sslmode: disable
EOF
cat >"$project/reports/export.yml" <<EOF
name: export
queries: [export]
output:
  format: csv
  line_ending: "\n"
  destination: {profile: local, path: exports/export.csv}
EOF
echo "$query" >"$project/reports/export.sql"
cat >"$project/reports/export_fixed.yml" <<EOF
name: export_fixed
queries: [export_fixed]
output:
  format: fixed_width
  line_ending: "\n"
  columns:
    - {name: id, picture: "9(10)"}
    - {name: small, picture: "9(4)"}
    - {name: price, picture: "S9(10)V99"}
    - {name: ratio, width: 20, decimals: 6, align: right}
    - {name: name, picture: "X(20)"}
    - {name: code, picture: "X(32)"}
    - {name: day, width: 10}
    - {name: at, width: 19}
    - {name: bucket, picture: "9"}
    - {name: note, picture: "X(10)"}
  destination: {profile: local, path: exports/export.txt}
EOF
echo "$query" >"$project/reports/export_fixed.sql"
cat >"$project/reports/export_parquet.yml" <<EOF
name: export_parquet
queries: [export_parquet]
output:
  format: parquet
  destination: {profile: local, path: exports/export.parquet}
EOF
echo "$query" >"$project/reports/export_parquet.sql"
export QEL_SECRET_BENCH_PASSWORD=$PGPASSWORD

# measure <command...>: runs it, prints "<wall seconds> <peak kB> <peak
# anonymous kB>" (bench/peak_memory.py).
measure() { /usr/bin/python3 "$root/bench/peak_memory.py" "$@"; }

less() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a < b) }'; }

best_psql= best_qel= peak_kb=0 peak_anon_kb=0
for _ in $(seq "$runs"); do
  read -r t _ _ < <(measure psql "$conn" -X -q -c "\\copy ($query) to '$work/psql.csv' csv header")
  if [ -z "$best_psql" ] || less "$t" "$best_psql"; then best_psql=$t; fi
  read -r t kb anon_kb < <(measure "$qel" -q run export --project-dir "$project")
  if [ -z "$best_qel" ] || less "$t" "$best_qel"; then best_qel=$t; fi
  if [ "$kb" -gt "$peak_kb" ]; then peak_kb=$kb; fi
  if [ "$anon_kb" -gt "$peak_anon_kb" ]; then peak_anon_kb=$anon_kb; fi
done

best_extra= extra_kb=0 extra_anon_kb=0
if [ "$extra" = fixed_width ] || [ "$extra" = parquet ]; then
  report=export_fixed
  if [ "$extra" = parquet ]; then report=export_parquet; fi
  for _ in $(seq "$runs"); do
    read -r t kb anon_kb < <(measure "$qel" -q run "$report" --project-dir "$project")
    if [ -z "$best_extra" ] || less "$t" "$best_extra"; then best_extra=$t; fi
    if [ "$kb" -gt "$extra_kb" ]; then extra_kb=$kb; fi
    if [ "$anon_kb" -gt "$extra_anon_kb" ]; then extra_anon_kb=$anon_kb; fi
  done
fi
if [ "$extra" = parquet ]; then
  # parquet-wasm reads every row back and writes them again.
  read_rows=$(node libs/parquet/tests/parquet_js_oracle.mjs rewrite "$project/exports/export.parquet" \
    "$work/parquet-wasm.parquet" | /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)["rows"])')
  if [ "$read_rows" != "$rows" ]; then
    echo "parquet-wasm read $read_rows rows from the Parquet file, not $rows" >&2
    exit 1
  fi
elif [ "$extra" = fixed_width ]; then
  # Every record is one length: the answer is checked before it is shown.
  if [ "$(wc -l <"$project/exports/export.txt")" -ne "$rows" ] ||
    [ "$(awk '{ print length($0) }' "$project/exports/export.txt" | sort -u)" != 138 ]; then
    echo "the fixed-width file doesn't hold $rows records of 138 characters" >&2
    exit 1
  fi
fi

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
if [ "$extra" = parquet ]; then
  awk -v csv="$best_qel" -v parquet="$best_extra" -v kb="$extra_kb" -v anon="$extra_anon_kb" \
    -v ours="$(stat -c %s "$project/exports/export.parquet")" -v theirs="$(stat -c %s "$work/parquet-wasm.parquet")" 'BEGIN {
    printf "the same rows to Parquet (%.1f MB; parquet-wasm %.1f MB)\n", ours / 1048576, theirs / 1048576
    printf "  qel run, Parquet:      %8.3f s\n", parquet
    printf "  Parquet / csv:         %8.2f (aim: 1.1 or less)\n", parquet / csv
    printf "  size / parquet-wasm:   %8.3f (aim: 1.1 or less)\n", ours / theirs
    printf "  qel peak memory, all processes summed: %.1f MB resident (aim: under 100 MB, flat in the row count), %.1f MB anonymous\n", kb / 1024, anon / 1024
  }'
elif [ -n "$best_extra" ]; then
  awk -v csv="$best_qel" -v fixed="$best_extra" -v kb="$extra_kb" -v anon="$extra_anon_kb" \
    -v bytes="$(stat -c %s "$project/exports/export.txt")" 'BEGIN {
    printf "the same rows to fixed width (%.1f MB)\n", bytes / 1048576
    printf "  qel run, fixed width:  %8.3f s\n", fixed
    printf "  fixed width / csv:     %8.2f (aim: 1.2 or less)\n", fixed / csv
    printf "  qel peak memory, all processes summed: %.1f MB resident (aim: under 100 MB, flat in the row count), %.1f MB anonymous\n", kb / 1024, anon / 1024
  }'
fi
