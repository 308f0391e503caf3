# Shared by the whole-road export benchmarks (sourced, not run): a throwaway
# PostgreSQL server holding `bench_rows`, a one-report project, and a
# measure of wall time and peak memory over a process tree. Peak memory is
# the resident memory of qel and every plugin it started, summed at each
# sample; it counts the pages of the spool files qel maps to read back,
# which the kernel can drop at will, so the anonymous part is shown beside.
#
#   source bench/export_common.sh
#   export_server "$rows"                       # sets $conn, $query, $work
#   export_project "$work/csv" csv export.csv "line_ending: \"\\n\""
#   read -r seconds kb anon_kb < <(measure "$qel" -q run --project-dir "$work/csv")

root=$(pwd)
build=$root/build/release
qel=$build/qel-cli/qel

# require_built <program...>: stops unless each is built.
require_built() {
  for program in "$@"; do
    [ -x "$program" ] || { echo "build $program first (cmake --build --preset release)" >&2; exit 1; }
  done
}

# export_server <rows>: starts the server (stopped, with $work removed, on
# exit) and fills `bench_rows` with <rows> rows x 10 columns: integers, a
# decimal, a float, text, a date, a timestamp, text that needs quoting.
export_server() {
  local rows=$1
  work=$(mktemp -d /tmp/qel-export-bench.XXXXXX)
  server=$(mktemp -d /tmp/qel-pg-bench.XXXXXX)
  rmdir "$server"
  trap 'scripts/pg-throwaway stop "$server" >/dev/null; rm -rf "$work"' EXIT
  eval "$(scripts/pg-throwaway start "$server")"
  export PGPASSWORD=$QEL_TEST_PG_PASSWORD
  export QEL_SECRET_BENCH_PASSWORD=$PGPASSWORD
  conn="host=$QEL_TEST_PG_HOST port=$QEL_TEST_PG_PORT user=$QEL_TEST_PG_USER dbname=$QEL_TEST_PG_DB sslmode=disable"
  psql "$conn" -X -q -v ON_ERROR_STOP=1 <<SQL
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
SQL
  query="select * from bench_rows order by id"
}

# export_project <dir> <format> <file name> [extra output option lines]:
# a project whose one report writes the query's rows in <format> to
# <dir>/exports/<file name>.
export_project() {
  local project=$1 format=$2 name=$3 extra=${4:-}
  mkdir -p "$project/reports"
  cat >"$project/qel_project.yml" <<YML
name: export_bench
default_profile: bench
sources:
  - {name: postgres, local: $build/plugins/source-postgres/qel-source-postgres}
formats:
  - {name: $format, local: $build/plugins/format-$format/qel-format-$format}
YML
  cat >"$project/profiles.yml" <<YML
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
YML
  cat >"$project/reports/export.yml" <<YML
name: export
queries: [export]
output:
  format: $format
${extra:+  $extra
}  destination: {profile: local, path: exports/$name}
YML
  echo "$query" >"$project/reports/export.sql"
}

# measure <command...>: runs it, prints "<wall seconds> <peak kB> <peak
# anonymous kB>" (bench/peak_memory.py).
measure() { /usr/bin/python3 "$root/bench/peak_memory.py" "$@"; }

less() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a < b) }'; }
