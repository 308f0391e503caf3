#!/usr/bin/env bash
# Every format against qel's CSV run of the same rows: for each table shape
# of bench/e2e_export_bench.sh, rounds of psql, qel to CSV, then qel to
# fixed width (shape `mixed` only) and to Parquet, each round giving a ratio
# to CSV on an equally loaded machine; the median ratio is shown with the
# spread of the rounds, and each format's peak memory, all processes
# summed. The mixed shape runs at 1 M and 3 M rows, to show memory flat in
# the row count. QEL_BUILD names another build tree (the one before a
# change, say). Needs a release build:
#
#   bench/export_formats_bench.sh [runs] ["shape rows formats" ...]
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${1:-7}
shift || true
cases=("mixed 1000000 fixed_width,parquet" "mixed 3000000 fixed_width,parquet" "ints 5000000 parquet"
  "wide 200000 parquet" "tsnum 1000000 parquet")
if [ $# -gt 0 ]; then cases=("$@"); fi
echo "load before: $(uptime)"
for case in "${cases[@]}"; do
  read -r shape rows formats <<<"$case"
  bench/e2e_export_bench.sh --shape "$shape" "$rows" "$runs" "$formats" 2>&1 | grep -v '^pg-throwaway:'
done
echo "load after: $(uptime)"
