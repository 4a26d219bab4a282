#!/bin/sh
# The component at home: an installation made by the Linux tools (sealed
# settings, an event log filled by the writer's rules, file key material),
# ZODezazo.dll registered with regsvr32, a COM host (ComClient.exe) running
# the whole upload cycle under Wine, and the Linux reference receiver
# checking every chunk it handed over, the key blocks included. The
# debugger output of the cycle is read from Wine's debugstr channel and
# compared byte for byte with what the cycle must print; afterwards the log
# must read back on Linux as empty and sound.
# Usage: com-client-cycle.sh WINE-RUN DLL COM-CLIENT ZODEZAZO-TOOL
set -eu
run=$1
dll=$2
client=$3
tool=$4

. "$(dirname "$0")/installation.sh"
require_files "$dll" "$client" "$tool"
make_work com-client
registered=""
cleanup() {
  if [ -n "$registered" ]; then "$run" regsvr32 /s /u "$registered" >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# ------------------------------------------------------ the installation ----
mkdir -p "$work/module" "$work/out"
make_installation "$work/install"
base=$work/install

# --------------------------------------------------- the host, on Windows ----
cp "$dll" "$work/module/ZODezazo.dll"
module=$(win module/ZODezazo.dll)
"$run" regsvr32 /s "$module" || fail "regsvr32 failed with $?"
registered=$module

status=0
WINEDEBUG=-all,+debugstr ZODEZAZO_KEY_MATERIAL=$(win filekeys.bin) \
  "$run" "$client" "$(win install)" "$(win out)" 4096 > "$work/client.txt" 2> "$work/debugstr.txt" || status=$?
cat "$work/client.txt"
[ "$status" -eq 0 ] || fail "the COM client's checks failed ($status)"

"$run" "$client" --compare-debug-output "$(win debugstr.txt)" "$(win out/expected-debug-output.txt)" ||
  fail "the debugger output is not what the cycle must print"

"$run" regsvr32 /s /u "$module" || fail "regsvr32 /u failed with $?"
registered=""

# ----------------------------------------------- the receiver, on Linux ----
# The DLL's changes to the log read back on Linux: sound, and empty.
check_delivery "$base" "$work/out"
echo "$chunks chunks, $keys key blocks and $bundles bundles arrived intact; the debugger output is the cycle's"
