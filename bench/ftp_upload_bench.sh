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
. bench/lib.sh
need_built "$plugin"

start_peer ftp ftp
head -c "$((mib * 1024 * 1024))" /dev/urandom > "$work/data"
export SSL_CERT_FILE=$QEL_TEST_FTP_CA

# compare <label> <port> <user> <password> <tls> <curl options...>
compare() {
  local label=$1 port=$2 user=$3 password=$4 tls=$5 best_curl= best_plugin= peak_kb= start t kb connection out
  shift 5
  for _ in $(seq "$runs"); do
    start=$(now)
    curl -s -S "$@" --user "$user:$password" -T "$work/data" "ftp://127.0.0.1:$port/curl.bin"
    keep_best best_curl "$(since "$start")"

    connection=$(json_object host 127.0.0.1 port "$port" username "$user" password "$password" tls "$tls")
    out=$(/usr/bin/python3 bench/deliver_drive.py --quiet "$plugin" "$work/data" plugin.bin "$connection" '{}')
    read -r t kb <<<"$out"
    keep_best best_plugin "$t"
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
