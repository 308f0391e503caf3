#!/usr/bin/env bash
# Uploads one file (256 MiB by default) through the `qel-destination-ftp`
# program and with `curl -T`, best of a few runs each, to vsftpd over
# explicit FTPS and to pyftpdlib over plain FTP (both from
# scripts/peers/ftp), and reports the plugin's peak memory (VmHWM) after
# the upload. Needs a release build and root (the peer adds a user):
#
#   cmake --preset release && cmake --build --preset release
#   bench/ftp_upload_bench.sh [MiB] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."

mib=${1:-256}
runs=${2:-3}
plugin=build/release/plugins/destination-ftp/qel-destination-ftp
[ -x "$plugin" ] || { echo "build $plugin first (cmake --build --preset release)" >&2; exit 1; }

eval "$(scripts/peers/ftp start)"
work=$(mktemp -d /tmp/qel-ftp-bench.XXXXXX)
trap 'scripts/peers/ftp stop; rm -rf "$work"' EXIT
head -c "$((mib * 1024 * 1024))" /dev/urandom > "$work/data"
export SSL_CERT_FILE=$QEL_TEST_FTP_CA

less() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a < b) }'; }
now() { date +%s.%N; }

# compare <label> <port> <user> <password> <tls> <curl options...>
compare() {
  local label=$1 port=$2 user=$3 password=$4 tls=$5 best_curl= best_plugin= peak_kb= start t kb out
  shift 5
  for _ in $(seq "$runs"); do
    start=$(now)
    curl -s -S "$@" --user "$user:$password" -T "$work/data" "ftp://127.0.0.1:$port/curl.bin"
    t=$(awk -v a="$start" -v b="$(now)" 'BEGIN { print b - a }')
    if [ -z "$best_curl" ] || less "$t" "$best_curl"; then best_curl=$t; fi

    out=$(PLUGIN="$plugin" LOCAL="$work/data" PORT="$port" FTP_USER="$user" FTP_PASSWORD="$password" TLS="$tls" \
      /usr/bin/python3 - <<'PY'
import json, os, struct, subprocess, time

p = subprocess.Popen([os.environ["PLUGIN"]], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                     stderr=subprocess.DEVNULL)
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
      "connection": {"host": "127.0.0.1", "port": os.environ["PORT"], "username": os.environ["FTP_USER"],
                     "password": os.environ["FTP_PASSWORD"], "tls": os.environ["TLS"]}})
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
  awk -v l="$label" -v m="$mib" -v c="$best_curl" -v p="$best_plugin" -v kb="$peak_kb" 'BEGIN {
    printf "%s: curl -T %.2f s (%.0f MiB/s); qel-destination-ftp %.2f s (%.0f MiB/s), %.0f%% of curl, peak memory %d KiB\n",
      l, c, m / c, p, m / p, 100 * c / p, kb
  }'
}

compare "vsftpd, explicit FTPS" "$QEL_TEST_FTP_VSFTPD_PORT" "$QEL_TEST_FTP_VSFTPD_USER" "$QEL_TEST_FTP_VSFTPD_PASSWORD" \
  explicit --ssl-reqd --tlsv1.2 --tls-max 1.2 --cacert "$QEL_TEST_FTP_CA"
cmp "$work/data" "$QEL_TEST_FTP_VSFTPD_HOME/plugin.bin"
compare "pyftpdlib, plain FTP" "$QEL_TEST_FTP_PLAIN_PORT" "$QEL_TEST_FTP_USER" "$QEL_TEST_FTP_PASSWORD" none
cmp "$work/data" "$QEL_TEST_FTP_DIR/plain/plugin.bin"
