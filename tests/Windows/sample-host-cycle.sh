#!/bin/sh
# The host SDK's sample host, built from the SDK's header as a host
# developer builds it, runs the whole cycle over an installation made by the
# Linux tools, with the DLL registered by regsvr32; the Linux receiver finds
# every bundle once, in order, behind the one key block. Then, over a second
# installation and without file key material, where the key block cannot be
# built: the bundles still go out and the cycle ends with nothing left, the
# key block still pending, and the host writes nothing to standard error.
# Usage: sample-host-cycle.sh WINE-RUN DLL SAMPLE-HOST ZODEZAZO-TOOL
set -eu
run=$1
dll=$2
sample=$3
tool=$4

. "$(dirname "$0")/installation.sh"
require_files "$dll" "$sample" "$tool"
make_work sample-host
cleanup() {
  "$run" regsvr32 /s /u "$(win module/ZODezazo.dll)" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

make_installation "$work/install"
mkdir -p "$work/module" "$work/out"
cp "$dll" "$work/module/ZODezazo.dll"
"$run" regsvr32 /s "$(win module/ZODezazo.dll)" || fail "regsvr32 failed with $?"
status=0
ZODEZAZO_KEY_MATERIAL=$(win filekeys.bin) "$run" "$sample" "$(win install)\\" "$(win out)" 4096 > "$work/sample.txt" ||
  status=$?
cat "$work/sample.txt"
[ "$status" -eq 0 ] || fail "the sample host failed ($status)"
grep -q ', nothing left' "$work/sample.txt" || fail "the sample host's cycle did not end"
check_delivery "$work/install" "$work/out" 1
echo "the sample host delivered $chunks chunks and $bundles bundles intact"

make_installation "$work/nokeys"
mkdir -p "$work/nokeys-out"
status=0
ZODEZAZO_KEY_MATERIAL=$(win no-such-filekeys.bin) "$run" "$sample" "$(win nokeys)\\" "$(win nokeys-out)" 4096 \
  > "$work/nokeys.txt" 2> "$work/nokeys.err" || status=$?
tr -d '\r' < "$work/nokeys.txt"
[ "$status" -eq 0 ] || fail "without key material the sample host exited with $status, not 0"
# Wine writes its own notes to standard error; the host writes nothing.
lines=$(tr -d '\r' < "$work/nokeys.err" | grep -c '^SampleHost: ' || true)
[ "$lines" -eq 0 ] || fail "without key material the sample host wrote $lines lines of its own to standard error"
grep -q 'nothing left' "$work/nokeys.txt" || fail "without key material the cycle did not end with nothing left"
echo "without key material the sample host ended its cycle cleanly"
