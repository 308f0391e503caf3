#!/usr/bin/env bash
# The whole road of one export: `qel run` of a report that selects every row
# of a table of a throwaway PostgreSQL server into a CSV file delivered to a
# local folder, against `psql -c "\copy (same query) to 'file.csv' csv
# header"`. The runs alternate (psql, qel, psql, ...) and the median wall
# time of each is shown with their ratio, and qel's peak memory: the
# resident memory of qel and every plugin process it started, summed at each
# sample (every 10 ms), since the processes peak at different moments.
# Resident memory counts the pages of memory-mapped files too (the spool
# files qel reads back), which the kernel can drop at will, so the peak of
# the anonymous part (heap and stacks, RssAnon) is shown beside it. Both
# files must be identical. Both connect without TLS over loopback, so
# neither pays for encryption; both read the table in its stored order
# (synchronized scans off, so a scan always starts at the first page).
#
# The table's shape (default `mixed`, 1,000,000 rows):
#   mixed   10 columns: integers, a decimal, a float, text, a date, a
#           timestamp, text that needs quoting (default 1,000,000 rows)
#   ints    2 integer columns (default 5,000,000 rows)
#   wide    50 columns, mostly text and decimals (default 200,000 rows)
#   tsnum   a timestamptz and a numeric without a scale (default 1,000,000)
#
# With `fixed_width`, `parquet` or both (`fixed_width,parquet`) as the
# third argument, the same rows also go to a fixed-width file (shape `mixed`
# only: every column laid out by width or PIC clause) and to a Parquet file,
# each run right after qel's CSV run of the same round, so that every round
# gives a ratio to CSV on an equally loaded machine: the median ratio is
# shown with the spread of the rounds [lowest-highest], and each format's
# own peak memory. The Parquet file's size is set against the file
# parquet-wasm (the Rust Parquet writer, from npm; scripts/setup installs
# it) writes from the same rows with SNAPPY, which reads every row back.
# `bench/export_shapes_bench.sh` runs every shape. Needs a release build:
#
#   cmake --preset release && cmake --build --preset release
#   bench/e2e_export_bench.sh [--shape mixed|ints|wide|tsnum] [rows] [runs] [fixed_width|parquet|fixed_width,parquet]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. bench/lib.sh

shape=mixed
if [ "${1:-}" = --shape ]; then
  shape=$2
  shift 2
fi
case $shape in
  mixed | tsnum) default_rows=1000000 ;;
  ints) default_rows=5000000 ;;
  wide) default_rows=200000 ;;
  *) echo "unknown shape $shape (mixed, ints, wide, tsnum)" >&2; exit 2 ;;
esac
rows=${1:-$default_rows}
runs=${2:-5}
extra=${3:-}
case ,$extra, in
  ,, | ,fixed_width, | ,parquet, | ,fixed_width,parquet, | ,parquet,fixed_width,) ;;
  *) echo "unknown format list $extra (fixed_width, parquet or both)" >&2; exit 2 ;;
esac
# with_format NAME: whether this run writes NAME besides CSV.
with_format() { [[ ,$extra, == *,$1,* ]]; }
if with_format fixed_width && [ "$shape" != mixed ]; then
  echo "the fixed-width run lays out the columns of shape mixed only" >&2
  exit 2
fi
build=${QEL_BUILD:-$root/build/release}  # another build tree to compare with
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
case $shape in
  mixed)
    select="g::int8 as id,
       (g % 1000)::int4 as small,
       (g * 1.25)::numeric(12, 2) as price,
       (g + 0.5) / 7.0::float8 as ratio,  -- never whole: psql shows 1 where Arrow shows 1.0
       'customer-' || g as name,
       md5(g::text) as code,
       date '2024-01-01' + (g % 3650) as day,
       timestamp '2024-01-01' + g * interval '1 second' as at,
       (g % 5)::int2 as bucket,
       case when g % 10 = 0 then 'a, \"b\"' else 'plain' end as note" ;;
  ints) select="g::int8 as id, (g::int8 * 7919 % 1000003)::int4 as n" ;;
  wide)
    # Besides the id, 49 columns in turn: a sentence, a decimal, a hex
    # code of 1 to 20 characters.
    select="g::int8 as id"
    for k in $(seq 1 49); do
      case $((k % 3)) in
        1) select+=", 'value ' || g || ' of ' || $k as t$k" ;;
        2) select+=", (g * $k * 0.01)::numeric(14, 2) as n$k" ;;
        0) select+=", substr(md5((g * $k)::text), 1, $((1 + k % 20))) as h$k" ;;
      esac
    done ;;
  tsnum)
    select="timestamptz '2024-01-01 00:00:00+00' + g * interval '1 second' + ((g % 1000) * 10 + 1) * interval '1 microsecond' as at,  -- never a trailing zero, which psql drops
       (g * 3.14159)::numeric as amount" ;;
esac
psql "$conn" -X -q -v ON_ERROR_STOP=1 <<EOF
create table bench_rows as select $select from generate_series(1, $rows) g;
vacuum analyze bench_rows;
EOF
query="select * from bench_rows"
# Both read the table from its first page, so both files list the rows in
# the order they were stored.
export PGOPTIONS="-c synchronize_seqscans=off -c timezone=UTC"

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
pg_bench_profiles "$project"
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

# median <seconds...>: the middle one (the mean of the middle two for an
# even count).
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# spread <numbers...>: "[lowest-highest]".
spread() { printf '%s\n' "$@" | sort -g | awk 'NR == 1 { low = $1 } { high = $1 } END { printf "[%.2f-%.2f]", low, high }'; }
# ratio A B: A / B.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", a / b }'; }

# Each round: psql, qel to CSV, then qel to each other format asked for.
declare -A times=() ratios=() kb=() anon=()
psql_times=() qel_times=() peak_kb=0 peak_anon_kb=0
formats=()
if with_format fixed_width; then formats+=(fixed_width); fi
if with_format parquet; then formats+=(parquet); fi
for _ in $(seq "$runs"); do
  read -r t _ _ < <(measure psql "$conn" -X -q -c "\\copy ($query) to '$work/psql.csv' csv header")
  psql_times+=("$t")
  read -r csv_t run_kb run_anon_kb < <(measure "$qel" -q run export --project-dir "$project")
  qel_times+=("$csv_t")
  if [ "$run_kb" -gt "$peak_kb" ]; then peak_kb=$run_kb; fi
  if [ "$run_anon_kb" -gt "$peak_anon_kb" ]; then peak_anon_kb=$run_anon_kb; fi
  for format in "${formats[@]}"; do
    report=export_fixed
    if [ "$format" = parquet ]; then report=export_parquet; fi
    read -r t run_kb run_anon_kb < <(measure "$qel" -q run "$report" --project-dir "$project")
    times[$format]+=" $t"
    ratios[$format]+=" $(ratio "$t" "$csv_t")"
    if [ "$run_kb" -gt "${kb[$format]:-0}" ]; then kb[$format]=$run_kb; fi
    if [ "$run_anon_kb" -gt "${anon[$format]:-0}" ]; then anon[$format]=$run_anon_kb; fi
  done
done
median_psql=$(median "${psql_times[@]}")
median_qel=$(median "${qel_times[@]}")

if with_format parquet; then
  # parquet-wasm reads every row back and writes them again.
  read_rows=$(node libs/parquet/tests/parquet_js_oracle.mjs rewrite "$project/exports/export.parquet" \
    "$work/parquet-wasm.parquet" | /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)["rows"])')
  if [ "$read_rows" != "$rows" ]; then
    echo "parquet-wasm read $read_rows rows from the Parquet file, not $rows" >&2
    exit 1
  fi
fi
if with_format fixed_width; then
  # Every record is one length: the answer is checked before it is shown.
  if [ "$(wc -l <"$project/exports/export.txt")" -ne "$rows" ] ||
    [ "$(awk '{ print length($0) }' "$project/exports/export.txt" | sort -u)" != 138 ]; then
    echo "the fixed-width file doesn't hold $rows records of 138 characters" >&2
    exit 1
  fi
fi

# psql writes a zone offset as +00 where qel writes +00:00; nothing else differs.
if [ "$shape" = tsnum ]; then
  sed -i -E 's/^([^,]*[+-][0-9][0-9]),/\1:00,/' "$work/psql.csv"
fi
if ! cmp -s "$work/psql.csv" "$project/exports/export.csv"; then
  echo "the two CSV files differ:" >&2
  diff "$work/psql.csv" "$project/exports/export.csv" | grep -m 3 "^<" >&2 || true
  diff "$work/psql.csv" "$project/exports/export.csv" | grep -m 3 "^>" >&2 || true
  exit 1
fi

awk -v shape="$shape" -v rows="$rows" -v runs="$runs" -v psql="$median_psql" -v qel="$median_qel" -v kb="$peak_kb" \
  -v anon="$peak_anon_kb" -v columns="$(head -n 1 "$work/psql.csv" | tr ',' '\n' | wc -l)" \
  -v bytes="$(stat -c %s "$work/psql.csv")" -v qel_runs="${qel_times[*]}" -v psql_runs="${psql_times[*]}" 'BEGIN {
  printf "%s: %d rows x %d columns to CSV (%.1f MB), median of %d alternating runs\n", shape, rows, columns, bytes / 1048576, runs
  printf "  runs (s): psql %s; qel %s\n", psql_runs, qel_runs
  printf "  psql \\copy csv header: %8.3f s\n", psql
  printf "  qel run:               %8.3f s\n", qel
  printf "  qel / psql:            %8.2f (aim: 1.0 or less)\n", qel / psql
  printf "  qel peak memory, all processes summed: %.1f MB resident (aim: under 100 MB), %.1f MB anonymous\n", kb / 1024, anon / 1024
}'
# show FORMAT TITLE SIZE_TEXT: the format's figures against qel's CSV runs.
show() {
  # shellcheck disable=SC2086  # the lists split into their numbers
  awk -v title="$2" -v size="$3" -v t="$(median ${times[$1]})" -v r="$(median ${ratios[$1]})" \
    -v spread="$(spread ${ratios[$1]})" -v kb="${kb[$1]}" -v anon="${anon[$1]}" -v each="${times[$1]}" 'BEGIN {
    printf "the same rows to %s (%s)\n", title, size
    printf "  runs (s):%s\n", each
    printf "  qel run, %-12s %8.3f s\n", title ":", t
    printf "  %-12s / csv:  %8.2f %s, the median of the rounds'"'"' ratios (aim: 1.1 or less)\n", title, r, spread
    printf "  qel peak memory, all processes summed: %.1f MB resident (aim: under 100 MB, flat in the row count), %.1f MB anonymous\n", kb / 1024, anon / 1024
  }'
}
if with_format fixed_width; then
  show fixed_width "fixed width" "$(awk -v b="$(stat -c %s "$project/exports/export.txt")" 'BEGIN { printf "%.1f MB", b / 1048576 }')"
fi
if with_format parquet; then
  show parquet Parquet "$(awk -v ours="$(stat -c %s "$project/exports/export.parquet")" \
    -v theirs="$(stat -c %s "$work/parquet-wasm.parquet")" \
    'BEGIN { printf "%.1f MB; parquet-wasm %.1f MB, size ratio %.3f, aim 1.1 or less", ours / 1048576, theirs / 1048576, ours / theirs }')"
fi
