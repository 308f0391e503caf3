#!/usr/bin/env bash
# `qel compile` and `qel validate` of a generated project: N reports of one
# query each, every query calling macros from 28 KB of macro files, and one
# lookup. Compiling renders every query, so the time shows what each binding
# costs beyond its own query: the aim is linear in N (4 × the reports, at
# most 4 × the time). Neither command connects to the database. Prints the
# best wall time and the best CPU time of `runs` runs of each command for
# each report count.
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

# The best of `runs` runs: "wall cpu" in seconds (cpu = user + system, which
# a busy machine inflates less than the wall time).
best_of() {
  local best= best_cpu=
  for _ in $(seq 1 "$runs"); do
    local wall cpu
    /usr/bin/time -o "$work/time" -f '%e %U %S' "$@" > /dev/null 2>&1 ||
      { echo "failed: $*" >&2; "$@" | tail -5 >&2; exit 1; }
    wall=$(cut -d' ' -f1 "$work/time")
    cpu=$(awk '{print $2 + $3}' "$work/time")
    if [ -z "$best" ] || [ "$(echo "$wall < $best" | bc)" = 1 ]; then best=$wall; fi
    if [ -z "$best_cpu" ] || [ "$(echo "$cpu < $best_cpu" | bc)" = 1 ]; then best_cpu=$cpu; fi
  done
  echo "$best $best_cpu"
}

printf '%8s  %10s %10s  %10s %10s\n' reports compile_s cpu_s validate_s cpu_s
for n in "${counts[@]}"; do
  dir=$work/p$n
  make_project "$dir" "$n"
  macro_bytes=$(cat "$dir"/macros/*.sql | wc -c)
  read -r compile compile_cpu < <(best_of "$qel" compile --project-dir "$dir")
  read -r validate validate_cpu < <(best_of "$qel" validate --project-dir "$dir")
  printf '%8d  %10.3f %10.3f  %10.3f %10.3f   (macros: %d bytes)\n' "$n" "$compile" "$compile_cpu" "$validate" \
    "$validate_cpu" "$macro_bytes"
done
