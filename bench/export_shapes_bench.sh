#!/usr/bin/env bash
# Every table shape of bench/e2e_export_bench.sh at the row counts that
# matter: qel against psql `\copy` for 1,000,000 x 10 mixed columns,
# 5,000,000 x 2 integers, 200,000 x 50 mostly text and decimals and
# 1,000,000 x (timestamptz, numeric); then the peak memory of the wide shape
# at 800,000 rows and of the integers at 1,000,000 (memory should stay flat
# between 1 M and 5 M rows). Each line is the median of alternating runs.
# Needs a release build (or QEL_BUILD naming another build tree):
#
#   bench/export_shapes_bench.sh [runs] ["shape rows" ...]
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${1:-5}
shift || true
cases=("mixed 1000000" "ints 5000000" "wide 200000" "tsnum 1000000" "wide 800000" "ints 1000000")
if [ $# -gt 0 ]; then cases=("$@"); fi  # "shape rows" pairs of your own
echo "load before: $(uptime)"
for case in "${cases[@]}"; do
  read -r shape rows <<<"$case"
  bench/e2e_export_bench.sh --shape "$shape" "$rows" "$runs" 2>&1 | grep -v '^pg-throwaway:'
done
echo "load after: $(uptime)"
