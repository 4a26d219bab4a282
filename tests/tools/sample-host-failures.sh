#!/bin/sh
# The Linux sample host over two installations that a host meets in the
# field, each made fresh by the tools:
#   - no file key material: the settings cannot be read, so the key block
#     never goes out; the bundles do, and the cycle still ends with nothing
#     left (a key block that cannot be built is not counted), the key block
#     pending and one trace line saying why;
#   - a chunk size that the next bundle does not fit: GetUploadChunk fails
#     part-way, and the host must end the cycle with exit status 1 and one
#     line on standard error that names the failed call, write nothing more,
#     and leave in the log everything that it did not deliver.
# Usage: sample-host-failures.sh SAMPLE-HOST ZODEZAZO-TOOL
set -eu
host=$1
tool=$2

. "$(dirname "$0")/../Windows/installation.sh"
require_files "$host" "$tool"
work=$(mktemp -d "${TMPDIR:-/tmp}/zodezazo-host-failures-XXXXXX")
trap 'rm -rf "$work"' EXIT

# run_failing NAME CHUNK-BYTES [VAR=VALUE...]: runs the host over $work/NAME
# into $work/NAME-out; it must exit 1 with exactly one line on standard
# error, that of a failed GetUploadChunk.
run_failing() {
  name=$1
  chunk=$2
  shift 2
  mkdir -p "$work/$name-out"
  status=0
  env "$@" "$host" "$work/$name" "$work/$name-out" "$chunk" > "$work/$name.out" 2> "$work/$name.err" || status=$?
  cat "$work/$name.out" "$work/$name.err"
  [ "$status" -eq 1 ] || fail "$name: the sample host exited with $status, not 1"
  [ "$(wc -l < "$work/$name.err")" -eq 1 ] || fail "$name: not one line on standard error"
  grep -q '^SampleHost: GetUploadChunk failed (0x80004005); the cycle ends$' "$work/$name.err" ||
    fail "$name: standard error does not name the failed GetUploadChunk"
  if grep -q 'nothing left' "$work/$name.out"; then fail "$name: the host claims that nothing is left"; fi
}

# pending_after BASE: the log's pending bundles and status flags, as dump says.
pending_after() {
  "$tool" log dump --base "$1" > "$work/dump.txt"
  sed -n 's/.*, \([0-9]*\) pending$/\1/p' "$work/dump.txt"
}

# No key material: every bundle arrives, the cycle ends, the key block stays
# pending.
make_installation "$work/nokeys"
mkdir -p "$work/nokeys-out"
status=0
env ZODEZAZO_KEY_MATERIAL="$work/no-such-filekeys.bin" ZODEZAZO_DEBUG_OUTPUT="$work/nokeys.trace" \
  "$host" "$work/nokeys" "$work/nokeys-out" 4096 > "$work/nokeys.out" 2> "$work/nokeys.err" || status=$?
cat "$work/nokeys.out" "$work/nokeys.err"
[ "$status" -eq 0 ] || fail "nokeys: the sample host exited with $status, not 0"
[ ! -s "$work/nokeys.err" ] || fail "nokeys: the sample host wrote to standard error"
grep -q 'nothing left' "$work/nokeys.out" || fail "nokeys: the cycle did not end with nothing left"
grep -q 'The key block cannot be built' "$work/nokeys.trace" || fail "nokeys: no trace line says why the key block waits"
"$tool" receive "$work"/nokeys-out/chunk-*.bin --key "$work/receiver.pem" > "$work/nokeys-received.txt" ||
  fail "nokeys: the receiver refused a chunk"
[ "$(grep -c '^  bundle ' "$work/nokeys-received.txt")" -eq "$bundles" ] ||
  fail "nokeys: not every bundle arrived"
if grep -q '^  key block ' "$work/nokeys-received.txt"; then fail "nokeys: a key block went out"; fi
[ "$(pending_after "$work/nokeys")" = 0 ] || fail "nokeys: bundles are still pending"
grep -q 'status flags *0x1\b' "$work/dump.txt" ||
  fail "nokeys: the key block is no longer pending: $(grep 'status flags' "$work/dump.txt")"

# A chunk size of 64 bytes: what fits goes out, the rest stays pending.
make_installation "$work/small"
run_failing small 64
delivered=$(for tag in "$work"/small-out/chunk-*.tag; do printf '%s\n' "$(cat "$tag")"; done | tr ',' '\n' | grep -c -v '^0$')
[ "$delivered" -lt "$bundles" ] || fail "small: every bundle went out in 64-byte chunks"
[ "$(pending_after "$work/small")" = $((bundles - delivered)) ] ||
  fail "small: $(pending_after "$work/small") bundles pending, not the $((bundles - delivered)) undelivered"
echo "the sample host ended both cycles cleanly"
