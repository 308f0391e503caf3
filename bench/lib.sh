# shellcheck shell=bash
# Shared setup of the benchmark scripts in this folder, sourced from the
# repository root after `set -euo pipefail`:
#
#   . bench/lib.sh
#   need_built "$plugin"               # exits unless each program is built
#   start_peer sshd sftp               # scripts/peers/sshd started, its settings
#                                      # exported, a scratch folder $work; both
#                                      # gone on exit
#   start=$(now); ...; keep_best best "$(since "$start")"

# Exits unless every program named is built.
need_built() {
  local program
  for program in "$@"; do
    [ -x "$program" ] || { echo "build $program first (cmake --build --preset release)" >&2; exit 1; }
  done
}

now() { date +%s.%N; }
# Seconds since a time taken with `now`.
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { print b - a }'; }
# Whether number $1 is less than number $2.
less() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a < b) }'; }
# keep_best NAME T: sets the variable NAME to T when it is empty or larger.
keep_best() {
  if [ -z "${!1}" ] || less "$2" "${!1}"; then printf -v "$1" '%s' "$2"; fi
}

# json_object KEY VALUE ...: a JSON object of these string members.
json_object() {
  /usr/bin/python3 -c 'import json, sys; print(json.dumps(dict(zip(sys.argv[1::2], sys.argv[2::2]))))' "$@"
}

# start_peer PEER TAG: starts scripts/peers/PEER and exports its settings,
# makes a scratch folder $work (/tmp/qel-TAG-bench.*); stops the one and
# removes the other on exit.
start_peer() {
  local settings
  settings=$(scripts/peers/"$1" start)
  eval "$settings"
  work=$(mktemp -d "/tmp/qel-$2-bench.XXXXXX")
  # shellcheck disable=SC2064  # the peer's name is fixed now
  trap "scripts/peers/$1 stop; rm -rf \"\$work\"" EXIT
}

# start_pg_bench_rows ROWS: a throwaway PostgreSQL server ($server) holding
# the table bench_rows of ROWS rows x 10 columns (integers, a decimal, a
# float, text, a date, a timestamp, text that needs quoting); sets $conn
# and PGPASSWORD for psql. Stops the server and removes $work on exit.
start_pg_bench_rows() {
  server=$(mktemp -d /tmp/qel-pg-bench.XXXXXX)
  rmdir "$server"
  trap 'scripts/pg-throwaway stop "$server" >/dev/null; rm -rf "$work"' EXIT
  eval "$(scripts/pg-throwaway start "$server")"
  export PGPASSWORD=$QEL_TEST_PG_PASSWORD
  conn="host=$QEL_TEST_PG_HOST port=$QEL_TEST_PG_PORT user=$QEL_TEST_PG_USER dbname=$QEL_TEST_PG_DB sslmode=disable"
  psql "$conn" -X -q -v ON_ERROR_STOP=1 <<SQL
create table bench_rows as
select g::int8 as id,
       (g % 1000)::int4 as small,
       (g * 1.25)::numeric(12, 2) as price,
       (g + 0.5) / 7.0::float8 as ratio,
       'customer-' || g as name,
       md5(g::text) as code,
       date '2024-01-01' + (g % 3650) as day,
       timestamp '2024-01-01' + g * interval '1 second' as at,
       (g % 5)::int2 as bucket,
       case when g % 10 = 0 then 'a, "b"' else 'plain' end as note
from generate_series(1, $1) g;
vacuum analyze bench_rows;
SQL
}

# pg_bench_profiles DIR: profiles.yml in DIR with the source profile
# `bench`, the server of start_pg_bench_rows, its password from
# QEL_SECRET_BENCH_PASSWORD.
pg_bench_profiles() {
  cat >"$1/profiles.yml" <<YML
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
}

# pg_xlsx_project DIR NAME: qel_project.yml (project NAME, the built
# postgres source and xlsx format) and pg_bench_profiles' profiles.yml in
# DIR. Needs $build.
pg_xlsx_project() {
  cat >"$1/qel_project.yml" <<YML
name: $2
default_profile: bench
sources:
  - {name: postgres, local: $build/plugins/source-postgres/qel-source-postgres}
formats:
  - {name: xlsx, local: $build/plugins/format-xlsx/qel-format-xlsx}
YML
  pg_bench_profiles "$1"
}
