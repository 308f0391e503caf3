#!/usr/bin/env bash
# Uploads one file (256 MiB by default) to a loopback sshd through the
# `qel-destination-sftp` program and with OpenSSH's own `sftp` put, best of
# a few runs each, and reports the plugin's peak memory (VmHWM) after the
# upload. Needs a release build and root (the sshd peer adds a user):
#
#   cmake --preset release && cmake --build --preset release
#   bench/sftp_upload_bench.sh [MiB] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."

mib=${1:-256}
runs=${2:-3}
plugin=build/release/plugins/destination-sftp/qel-destination-sftp
[ -x "$plugin" ] || { echo "build $plugin first (cmake --build --preset release)" >&2; exit 1; }

eval "$(scripts/peers/sshd start)"
work=$(mktemp -d /tmp/qel-sftp-bench.XXXXXX)
trap 'scripts/peers/sshd stop; rm -rf "$work"' EXIT
head -c "$((mib * 1024 * 1024))" /dev/urandom > "$work/data"

less() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a < b) }'; }
now() { date +%s.%N; }
best_sftp= best_plugin= peak_kb=
for _ in $(seq "$runs"); do
  start=$(now)
  sftp -q -b - -i "$QEL_TEST_SSHD_KEY" -P "$QEL_TEST_SSHD_PORT" -o UserKnownHostsFile="$QEL_TEST_SSHD_KNOWN_HOSTS" \
    -o BatchMode=yes "$QEL_TEST_SSHD_USER@127.0.0.1" <<<"put $work/data openssh.bin" >/dev/null
  t=$(awk -v a="$start" -v b="$(now)" 'BEGIN { print b - a }')
  if [ -z "$best_sftp" ] || less "$t" "$best_sftp"; then best_sftp=$t; fi

  out=$(PLUGIN="$plugin" LOCAL="$work/data" /usr/bin/python3 - <<'PY'
import json, os, struct, subprocess, time

p = subprocess.Popen([os.environ["PLUGIN"]], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
def send(message):
    body = b"J" + json.dumps(message).encode()
    p.stdin.write(struct.pack(">I", len(body)) + body)
    p.stdin.flush()
def reply():
    size = struct.unpack(">I", p.stdout.read(4))[0]
    return json.loads(p.stdout.read(size)[1:])
send({"type": "hello", "min_version": 0, "max_version": 0, "core_version": "bench"})
reply()
start = time.monotonic()
send({"type": "deliver", "local_path": os.environ["LOCAL"], "remote_path": "plugin.bin", "options": {},
      "connection": {"host": "127.0.0.1", "port": os.environ["QEL_TEST_SSHD_PORT"],
                     "username": os.environ["QEL_TEST_SSHD_USER"], "private_key_path": os.environ["QEL_TEST_SSHD_KEY"],
                     "known_hosts_path": os.environ["QEL_TEST_SSHD_KNOWN_HOSTS"]}})
answer = reply()
seconds = time.monotonic() - start
assert answer["type"] == "delivered", answer
hwm = [l.split()[1] for l in open(f"/proc/{p.pid}/status") if l.startswith("VmHWM")][0]
send({"type": "close"})
p.stdin.close()
p.wait()
print(seconds, hwm)
PY
)
  read -r t kb <<<"$out"
  if [ -z "$best_plugin" ] || less "$t" "$best_plugin"; then best_plugin=$t; fi
  peak_kb=$kb
done
cmp "$work/data" "$QEL_TEST_SSHD_HOME/plugin.bin"
awk -v m="$mib" -v s="$best_sftp" -v p="$best_plugin" -v kb="$peak_kb" 'BEGIN {
  printf "openssh sftp put: %.2f s (%.0f MiB/s)\n", s, m / s
  printf "qel-destination-sftp: %.2f s (%.0f MiB/s), %.0f%% of sftp, peak memory %d KiB\n", p, m / p, 100 * s / p, kb
}'
