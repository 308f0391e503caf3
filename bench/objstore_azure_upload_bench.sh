#!/usr/bin/env bash
# Upload of one file to azurite (scripts/peers/azurite, plain http on
# loopback): `qel-destination-azure_blob` with a SAS token against
# `curl -T` of the same file to the same peer with the same SAS URL. Reports
# the best wall time of each over the runs, their ratio, and the plugin's
# peak resident memory; both stored blobs are compared with the file. Needs
# a release build and scripts/setup's node tools:
#
#   bench/objstore_azure_upload_bench.sh [MiB] [runs]     # default 200 MiB, 3 runs
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
mib=${1:-200}
runs=${2:-3}
program=$root/build/release/plugins/destination-object-store/qel-destination-azure_blob
. bench/lib.sh
need_built "$program"

start_peer azurite azure

# An account SAS for the blob service, signed with the emulator's key.
account=$QEL_TEST_AZURITE_ACCOUNT
to_sign=$(printf '%s\nrwdlac\nb\nsco\n\n2030-01-01T00:00:00Z\n\nhttps,http\n2019-12-12\n' "$account")
key_hex=$(printf '%s' "$QEL_TEST_AZURITE_KEY" | base64 -d | od -An -v -tx1 | tr -d ' \n')
# (command substitution dropped the string's final line feed)
sig=$(printf '%s\n' "$to_sign" | openssl dgst -sha256 -mac HMAC -macopt "hexkey:$key_hex" -binary | base64)
sig=$(/usr/bin/python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$sig")
sas="sv=2019-12-12&ss=b&srt=sco&sp=rwdlac&se=2030-01-01T00%3A00%3A00Z&spr=https%2Chttp&sig=$sig"
base=$QEL_TEST_AZURITE_ENDPOINT/bench
curl -sS --fail -o /dev/null -X PUT "$base?restype=container&$sas"

head -c "$((mib * 1024 * 1024))" /dev/urandom >"$work/file.bin"
connection=$(printf '{"account_name":"%s","container":"bench","endpoint":"%s","sas_token":"%s"}' \
  "$account" "$QEL_TEST_AZURITE_ENDPOINT" "$sas")

best_curl=
best_qel=
peak=0
for _ in $(seq "$runs"); do
  start=$(now)
  curl -sS --fail -o /dev/null -T "$work/file.bin" -H "x-ms-blob-type: BlockBlob" "$base/curl.bin?$sas"
  keep_best best_curl "$(since "$start")"

  read -r t kb < <(/usr/bin/python3 bench/deliver_drive.py "$program" "$work/file.bin" qel.bin "$connection")
  keep_best best_qel "$t"
  if [ "$kb" -gt "$peak" ]; then peak=$kb; fi
done

for blob in curl.bin qel.bin; do
  curl -sS --fail "$base/$blob?$sas" -o "$work/back.bin"
  cmp -s "$work/file.bin" "$work/back.bin" || { echo "$blob differs from the file" >&2; exit 1; }
done
printf 'file        %d MiB, best of %d runs\n' "$mib" "$runs"
printf 'curl -T     %.2f s\n' "$best_curl"
printf 'qel azure   %.2f s (%.2f x curl)\n' "$best_qel" "$(echo "$best_qel / $best_curl" | bc -l)"
printf 'peak memory %.1f MB (resident, VmHWM)\n' "$(echo "$peak / 1024" | bc -l)"
