#!/usr/bin/env bash
# Upload of one file to the S3 emulator (scripts/peers/s3rver, on loopback):
# `qel-destination-s3` against `curl -T` with curl's own SigV4 signing (its
# payload unsigned, ours hashed), same file, same peer. Reports the best wall time of each over the runs, their
# ratio, and the plugin's peak resident memory. Both stored objects are
# compared with the file. Needs a release build and scripts/setup's node tools:
#
#   bench/objstore_s3_upload_bench.sh [MiB] [runs]     # default 200 MiB, 3 runs
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
mib=${1:-200}
runs=${2:-3}
program=$root/build/release/plugins/destination-object-store/qel-destination-s3
. bench/lib.sh
need_built "$program"

start_peer s3rver s3

head -c "$((mib * 1024 * 1024))" /dev/urandom >"$work/file.bin"
connection=$(printf '{"bucket":"%s","access_key_id":"%s","secret_access_key":"%s","endpoint":"%s"}' \
  "$QEL_TEST_S3_BUCKET" "$QEL_TEST_S3_ACCESS_KEY" "$QEL_TEST_S3_SECRET_KEY" "$QEL_TEST_S3_ENDPOINT")
url="$QEL_TEST_S3_ENDPOINT/$QEL_TEST_S3_BUCKET"
# The emulator wants the payload hash header; curl signs what it is given.
auth=(--aws-sigv4 "aws:amz:us-east-1:s3" --user "$QEL_TEST_S3_ACCESS_KEY:$QEL_TEST_S3_SECRET_KEY"
  -H "x-amz-content-sha256: UNSIGNED-PAYLOAD")

best_curl=
best_qel=
peak=0
for _ in $(seq "$runs"); do
  start=$(now)
  curl -sS --fail -o /dev/null -T "$work/file.bin" "${auth[@]}" "$url/curl.bin"
  keep_best best_curl "$(since "$start")"

  read -r t kb < <(/usr/bin/python3 bench/deliver_drive.py "$program" "$work/file.bin" qel.bin "$connection")
  keep_best best_qel "$t"
  if [ "$kb" -gt "$peak" ]; then peak=$kb; fi
done

for key in curl.bin qel.bin; do
  curl -sS --fail "${auth[@]}" "$url/$key" -o "$work/back.bin"
  cmp -s "$work/file.bin" "$work/back.bin" || { echo "$key differs from the file" >&2; exit 1; }
done
printf 'file        %d MiB, best of %d runs\n' "$mib" "$runs"
printf 'curl -T     %.2f s\n' "$best_curl"
printf 'qel s3      %.2f s (%.2f x curl)\n' "$best_qel" "$(echo "$best_qel / $best_curl" | bc -l)"
printf 'peak memory %.1f MB (resident, VmHWM)\n' "$(echo "$peak / 1024" | bc -l)"
