# Shared by the whole-road export benchmarks (sourced, not run): a throwaway
# PostgreSQL server holding `bench_rows`, a one-report project, and a
# measure of wall time and peak memory over a process tree.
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
# anonymous kB>", each peak the largest sum over the command and its
# descendants of VmRSS, and of RssAnon, sampled every 10 ms (the processes
# peak at different moments). Resident memory counts the pages of mapped
# files too (the spool files qel reads back), which the kernel can drop at
# will, hence the anonymous part (heap and stacks) beside it.
measure() {
  /usr/bin/python3 - "$@" <<'PY'
import os, subprocess, sys, time

def children():
    kids = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        kids.setdefault(ppid, []).append(int(pid))
    return kids

def rss_kb(pid):
    """(VmRSS, RssAnon) in kB; zeros for a process that has gone."""
    rss = anon = 0
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
                elif line.startswith("RssAnon:"):
                    anon = int(line.split()[1])
    except OSError:
        pass
    return rss, anon

start = time.monotonic()
p = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL)
peak = peak_anon = 0
while p.poll() is None:
    kids, tree, total, total_anon = children(), [p.pid], 0, 0
    while tree:
        pid = tree.pop()
        rss, anon = rss_kb(pid)
        total += rss
        total_anon += anon
        tree.extend(kids.get(pid, []))
    peak = max(peak, total)
    peak_anon = max(peak_anon, total_anon)
    time.sleep(0.01)
elapsed = time.monotonic() - start
if p.returncode != 0:
    sys.exit(f"{sys.argv[1]} exited with status {p.returncode}")
print(f"{elapsed:.3f} {peak} {peak_anon}")
PY
}

less() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a < b) }'; }
