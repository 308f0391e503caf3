#!/usr/bin/env bash
# `qel compile` and `qel validate` of a generated project: N reports of one
# query each, every query calling macros from 28 KB of macro files, and one
# lookup. Compiling renders every query, so the time shows what each binding
# costs beyond its own query: the aim is linear in N (4 × the reports, at
# most 4 × the time). Neither command connects to the database. Prints the
# best wall time of `runs` runs of each command for each report count.
# Needs a release build:
#
#   cmake --preset release && cmake --build --preset release
#   bench/compile_scaling_bench.sh [runs] [report counts...]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

runs=${1:-3}
shift || true
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(1000 4000)
qel=$root/build/release/qel-cli/qel
plugin=$root/build/release/plugins/source-postgres/qel-source-postgres
csv=$root/build/release/plugins/format-csv/qel-format-csv
[ -x "$qel" ] || { echo "no release build of qel: cmake --build --preset release" >&2; exit 1; }

work=$(mktemp -d)
if [ -n "${KEEP_PROJECT:-}" ]; then echo "projects kept in $work" >&2; else trap 'rm -rf "$work"' EXIT; fi

# Macro files of about 28 KB in all: 4 files of 30 macros each.
make_macros() {
  local dir=$1
  mkdir -p "$dir/macros"
  for f in 1 2 3 4; do
    {
      for m in $(seq 1 30); do
        cat <<EOF
{% macro m${f}_${m}(column, alias=none, scale=2) -%}
  {#- Rounds a money column of table part ${f}, kept as a typical helper. -#}
  round(coalesce({{ column }}, 0)::numeric, {{ scale }}){% if alias %} as {{ alias }}{% endif %}
{%- endmacro %}

EOF
      done
    } > "$dir/macros/helpers_$f.sql"
  done
}

make_project() {
  local dir=$1 n=$2
  mkdir -p "$dir/reports" "$dir/lookups"
  cat > "$dir/qel_project.yml" <<EOF
name: scaling
default_profile: db
vars:
  min_amount: 5
sources:
  - name: postgres
    local: $plugin
formats:
  - name: csv
    local: $csv
EOF
  cat > "$dir/profiles.yml" <<EOF
sources:
  db:
    target: dev
    targets:
      dev: {type: postgres, host: 127.0.0.1, port: 5432, user: nobody, database: nothing}
EOF
  printf 'code,label\nN,North\nS,South\n' > "$dir/lookups/regions.csv"
  make_macros "$dir"
  for i in $(seq 1 "$n"); do
    printf 'name: r%d\nqueries: [r%d]\n' "$i" "$i" > "$dir/reports/r$i.yml"
    cat > "$dir/reports/r$i.sql" <<EOF
-- Report $i for {{ run.date.yyyymmdd }}.
select o.region, {{ m1_$(( i % 30 + 1 ))('o.amount', 'amount') }}, {{ m3_$(( i % 7 + 1 ))('o.tax') }}
from orders o
where o.amount >= {{ var('min_amount') }} and o.id % $i = 0
EOF
  done
}

best_of() {
  local best=
  for _ in $(seq 1 "$runs"); do
    local start end took
    start=$(date +%s.%N)
    "$@" > /dev/null 2>&1 || { echo "failed: $*" >&2; "$@" | tail -5 >&2; exit 1; }
    end=$(date +%s.%N)
    took=$(echo "$end - $start" | bc)
    if [ -z "$best" ] || [ "$(echo "$took < $best" | bc)" = 1 ]; then best=$took; fi
  done
  echo "$best"
}

printf '%8s  %12s  %12s\n' reports compile_s validate_s
for n in "${counts[@]}"; do
  dir=$work/p$n
  make_project "$dir" "$n"
  macro_bytes=$(cat "$dir"/macros/*.sql | wc -c)
  compile=$(best_of "$qel" compile --project-dir "$dir")
  validate=$(best_of "$qel" validate --project-dir "$dir")
  printf '%8d  %12.3f  %12.3f   (macros: %d bytes)\n' "$n" "$compile" "$validate" "$macro_bytes"
done
