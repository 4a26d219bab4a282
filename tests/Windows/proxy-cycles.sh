#!/bin/sh
# The Controller through its proxy and stub, in a 64-bit Wine configuration
# with the x86 and the x64 DLL registered side by side:
#   - hosts of both widths in the multithreaded apartment: COM keeps the
#     apartment-threaded Controller in an apartment of its own and hands the
#     host a proxy; the whole cycle runs, and the Controller's trace lines
#     appear in the host's own debugger output;
#   - a 64-bit host asking for CLSCTX_LOCAL_SERVER: the AppID's DllSurrogate
#     has the system's surrogate serve the class; the whole cycle runs and
#     every trace line of the Controller comes from another process.
# Every cycle's chunks go through the Linux receiver: every bundle once, in
# order. Last, what Wine does for a 64-bit host's CLSCTX_LOCAL_SERVER when
# only the x86 DLL is registered is shown (not judged): see the README.
# Usage: proxy-cycles.sh WINE-RUN DLL32 CLIENT32 DLL64 CLIENT64 ZODEZAZO-TOOL
set -eu
run=$1
dll32=$2
client32=$3
dll64=$4
client64=$5
tool=$6

. "$(dirname "$0")/installation.sh"
require_files "$dll32" "$client32" "$dll64" "$client64" "$tool"
make_work proxy
regsvr32_32='C:\windows\syswow64\regsvr32.exe'
regsvr32_64='C:\windows\system32\regsvr32.exe'
cleanup() {
  "$run" "$regsvr32_32" /s /u "$(win module32/ZODezazo.dll)" >/dev/null 2>&1 || true
  "$run" "$regsvr32_64" /s /u "$(win module64/ZODezazo.dll)" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

make_installation "$work/original"
mkdir -p "$work/module32" "$work/module64"
cp "$dll32" "$work/module32/ZODezazo.dll"
cp "$dll64" "$work/module64/ZODezazo.dll"
"$run" "$regsvr32_32" /s "$(win module32/ZODezazo.dll)" || fail "the x86 regsvr32 failed with $?"
"$run" "$regsvr32_64" /s "$(win module64/ZODezazo.dll)" || fail "the x64 regsvr32 failed with $?"

# cycle NAME CLIENT MODE: one whole cycle over a fresh copy of the
# installation; leaves the number of the Controller's trace lines that the
# host's own debugger output showed in traces.
cycle() {
  name=$1
  cp -R "$work/original" "$work/$name"
  mkdir -p "$work/out-$name"
  status=0
  WINEDEBUG=-all,+debugstr,+pid ZODEZAZO_KEY_MATERIAL=$(win filekeys.bin) \
    "$run" "$2" "$3" "$(win "$name")" "$(win "out-$name")" 4096 > "$work/client-$name.txt" 2> "$work/debugstr-$name.txt" ||
    status=$?
  cat "$work/client-$name.txt"
  [ "$status" -eq 0 ] || fail "the $name cycle's checks failed ($status)"
  check_delivery "$work/$name" "$work/out-$name"
  # Wine starts a local server from the host, with the host's standard
  # error; each debugstr line begins with the writing process's id.
  host=$(sed -n 's/^host process //p' "$work/client-$name.txt" | tr -d '\r')
  [ -n "$host" ] || fail "the $name host did not say its process id"
  all=$(grep -c 'ZODezazo::CController::' "$work/debugstr-$name.txt" || true)
  [ "$all" -gt 0 ] || fail "no trace line of the Controller from the $name cycle"
  traces=$(grep -c "^$host:.*ZODezazo::CController::" "$work/debugstr-$name.txt" || true)
  echo "$name: $chunks chunks, $bundles bundles intact; $traces trace lines of the Controller in the host's process"
}

cycle mta-x86 "$client32" --mta
[ "$traces" -gt 0 ] || fail "the x86 MTA host did not run the Controller in its own process"
cycle mta-x64 "$client64" --mta
[ "$traces" -gt 0 ] || fail "the x64 MTA host did not run the Controller in its own process"
cycle surrogate-x64 "$client64" --local-server
[ "$traces" -eq 0 ] || fail "the Controller asked for as a local server ran in the host's process"

# With only the x86 DLL registered, Windows serves a 64-bit host's
# CLSCTX_LOCAL_SERVER from the 32-bit registry view through the 32-bit
# surrogate. What Wine does is shown here.
"$run" "$regsvr32_64" /s /u "$(win module64/ZODezazo.dll)" || fail "the x64 regsvr32 /u failed with $?"
cp -R "$work/original" "$work/surrogate-x86-only"
mkdir -p "$work/out-surrogate-x86-only"
ZODEZAZO_KEY_MATERIAL=$(win filekeys.bin) "$run" "$client64" --local-server "$(win surrogate-x86-only)" \
  "$(win out-surrogate-x86-only)" 4096 2>/dev/null | sed 's/^FAIL: /with only the x86 DLL registered, Wine: /' | head -3 || true
echo "proxy cycles done"
