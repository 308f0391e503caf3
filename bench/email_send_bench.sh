#!/usr/bin/env bash
# Sends one 20 MiB attachment (random bytes, so base64 has no shortcut)
# through the `qel-destination-email` program to the loopback aiosmtpd peer
# over STARTTLS and reports the wall time of the delivery and the plugin's
# peak resident memory. Aims: under 5 s, and under 4 x the attachment size.
# Needs a release build:
#
#   cmake --preset release && cmake --build --preset release
#   bench/email_send_bench.sh [MiB] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."

mib=${1:-20}
runs=${2:-3}
plugin=$PWD/build/release/plugins/destination-email/qel-destination-email
. bench/lib.sh
need_built "$plugin"

start_peer smtp email
head -c $((mib * 1048576)) /dev/urandom >"$work/report.csv"

for run in $(seq "$runs"); do
  SSL_CERT_FILE=$QEL_TEST_SMTP_CA /usr/bin/python3 - "$plugin" "$work/report.csv" "$QEL_TEST_SMTP_STARTTLS_PORT" <<'PY'
import json, os, resource, struct, subprocess, sys, time

plugin, path, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
child = subprocess.Popen([plugin], stdin=subprocess.PIPE, stdout=subprocess.PIPE)

def send(message):
    body = b"J" + json.dumps(message).encode()
    child.stdin.write(struct.pack(">I", len(body)) + body)
    child.stdin.flush()

def reply():
    size = struct.unpack(">I", child.stdout.read(4))[0]
    return json.loads(child.stdout.read(size)[1:])

send({"type": "hello", "min_version": 0, "max_version": 0, "core_version": "bench"})
reply()
start = time.monotonic()
send({"type": "deliver", "files": [{"local_path": path}],
      "connection": {"host": "127.0.0.1", "port": port, "from": "bench@example.com", "username": "qel",
                     "password": "s3cret"},
      "options": {"to": "reader@example.com"}})
answer = reply()
seconds = time.monotonic() - start
child.stdin.close()
child.wait()
peak_mib = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
size_mib = os.path.getsize(path) / 1048576
assert answer["type"] == "delivered", answer
print(f"{size_mib:.0f} MiB attachment: {seconds:.2f} s, plugin peak RSS {peak_mib:.1f} MiB "
      f"({peak_mib / size_mib:.2f} x the attachment)")
PY
done
