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
. bench/lib.sh
need_built "$plugin"

start_peer sshd sftp
head -c "$((mib * 1024 * 1024))" /dev/urandom > "$work/data"

best_sftp= best_plugin= peak_kb=
for _ in $(seq "$runs"); do
  start=$(now)
  sftp -q -b - -i "$QEL_TEST_SSHD_KEY" -P "$QEL_TEST_SSHD_PORT" -o UserKnownHostsFile="$QEL_TEST_SSHD_KNOWN_HOSTS" \
    -o BatchMode=yes "$QEL_TEST_SSHD_USER@127.0.0.1" <<<"put $work/data openssh.bin" >/dev/null
  keep_best best_sftp "$(since "$start")"

  connection=$(json_object host 127.0.0.1 port "$QEL_TEST_SSHD_PORT" username "$QEL_TEST_SSHD_USER" \
    private_key_path "$QEL_TEST_SSHD_KEY" known_hosts_path "$QEL_TEST_SSHD_KNOWN_HOSTS")
  out=$(/usr/bin/python3 bench/deliver_drive.py "$plugin" "$work/data" plugin.bin "$connection" '{}')
  read -r t kb <<<"$out"
  keep_best best_plugin "$t"
  peak_kb=$kb
done
cmp "$work/data" "$QEL_TEST_SSHD_HOME/plugin.bin"
awk -v m="$mib" -v s="$best_sftp" -v p="$best_plugin" -v kb="$peak_kb" 'BEGIN {
  printf "openssh sftp put: %.2f s (%.0f MiB/s)\n", s, m / s
  printf "qel-destination-sftp: %.2f s (%.0f MiB/s), %.0f%% of sftp, peak memory %d KiB\n", p, m / p, 100 * s / p, kb
}'
