#!/usr/bin/env bash
# Streams a 1,000,000-row, 10-column result (integers, decimals, text,
# timestamps, JSON) from a throwaway PostgreSQL server through the
# `qel-source-postgres` program to a reading harness, and compares its rows
# per second with psql's binary COPY of the same query to /dev/null, the
# fastest way the server's own client takes the rows. Also reports the
# plugin's peak memory. Needs a release build:
#
#   cmake --preset release && cmake --build --preset release
#   bench/postgres_stream_bench.sh [rows] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."

rows=${1:-1000000}
runs=${2:-3}
plugin=build/release/plugins/source-postgres/qel-source-postgres
[ -x "$plugin" ] || { echo "build $plugin first (cmake --build --preset release)" >&2; exit 1; }

dir=$(mktemp -d /tmp/qel-pg-bench.XXXXXX)
rmdir "$dir"
eval "$(scripts/pg-throwaway start "$dir")"
trap 'scripts/pg-throwaway stop "$dir"' EXIT

query="select g as id, (g % 1000)::int4 as small, (g * 1.25)::numeric(12,2) as price,
  g / 7.0 as ratio, 'customer-' || g as name, md5(g::text) as code,
  timestamp '2024-01-01' + g * interval '1 second' as at,
  timestamptz '2024-01-01 00:00:00+00' + g * interval '1 minute' as at_tz,
  g % 3 = 0 as flag, json_build_object('id', g, 'v', g * 0.5, 'tag', 'x' || (g % 10)) as doc
from generate_series(1, $rows) g"

export PGPASSWORD=$QEL_TEST_PG_PASSWORD
psql_conn="host=$QEL_TEST_PG_HOST port=$QEL_TEST_PG_PORT user=$QEL_TEST_PG_USER dbname=$QEL_TEST_PG_DB sslmode=disable"

# Floating-point help from awk: `less a b` and `calc expression`.
less() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a < b) }'; }
now() { date +%s.%N; }

best_psql=
for _ in $(seq "$runs"); do
  start=$(now)
  psql "$psql_conn" -X -q -c "COPY ($query) TO STDOUT (FORMAT binary)" >/dev/null
  t=$(awk -v a="$start" -v b="$(now)" 'BEGIN { print b - a }')
  if [ -z "$best_psql" ] || less "$t" "$best_psql"; then best_psql=$t; fi
done

# The harness speaks the protocol, reads every frame to `result_end`, checks
# the row count and reads the plugin's peak memory (VmHWM) before closing it.
best_plugin= peak_kb=
for _ in $(seq "$runs"); do
  out=$(QUERY="$query" ROWS="$rows" PLUGIN="$plugin" /usr/bin/python3 - <<'PY'
import json, os, struct, subprocess, sys, time

p = subprocess.Popen([os.environ["PLUGIN"]], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
def send(message):
    body = b"J" + json.dumps(message).encode()
    p.stdin.write(struct.pack(">I", len(body)) + body)
    p.stdin.flush()
def read():
    (n,) = struct.unpack(">I", p.stdout.read(4))
    body = p.stdout.read(n)
    return body[:1], body[1:]
def reply():
    kind, body = read()
    assert kind == b"J", kind
    return json.loads(body)
send({"type": "hello", "min_version": 0, "max_version": 0, "core_version": "bench"})
reply()
send({"type": "open", "read_only": True, "connection": {
    "host": os.environ["QEL_TEST_PG_HOST"], "port": os.environ["QEL_TEST_PG_PORT"],
    "user": os.environ["QEL_TEST_PG_USER"], "password": os.environ["QEL_TEST_PG_PASSWORD"],
    "database": os.environ["QEL_TEST_PG_DB"], "sslmode": "disable"}})
assert reply()["type"] == "ok"
start = time.monotonic()
send({"type": "execute", "sql": os.environ["QUERY"]})
frames = 0
while True:
    kind, body = read()
    if kind == b"A":
        frames += 1
        continue
    message = json.loads(body)
    if message["type"] == "result_end":
        break
    assert message["type"] == "result", message
elapsed = time.monotonic() - start
assert message["rows"] == int(os.environ["ROWS"]), message
with open(f"/proc/{p.pid}/status") as status:
    peak = next(line.split()[1] for line in status if line.startswith("VmHWM"))
send({"type": "close"})
reply()
p.wait()
print(elapsed, peak, frames)
PY
)
  read -r t kb frames <<<"$out"
  if [ -z "$best_plugin" ] || less "$t" "$best_plugin"; then best_plugin=$t; fi
  if [ -z "$peak_kb" ] || [ "$kb" -gt "$peak_kb" ]; then peak_kb=$kb; fi
done

awk -v rows="$rows" -v runs="$runs" -v psql="$best_psql" -v plugin="$best_plugin" -v frames="$frames" \
  -v kb="$peak_kb" 'BEGIN {
  printf "rows: %d x 10 columns, best of %d runs\n", rows, runs
  printf "psql COPY binary: %8.3f s  %10.0f rows/s\n", psql, rows / psql
  printf "qel plugin:       %8.3f s  %10.0f rows/s  (%d batches)\n", plugin, rows / plugin, frames
  printf "plugin / psql:    %8.1f %%\n", 100 * psql / plugin
  printf "plugin peak memory (VmHWM): %.1f MB\n", kb / 1024
}'
